// The virtual terminal's engine started for a test, and COM1 mapped to its port.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "link/port_names.h"
#include "sim/engine.h"

namespace dorvanes::test {

inline bool StartTerminal(sim::Engine& engine) {
    std::string error;
    const bool started = engine.Start(&error);
    EXPECT_TRUE(started) << error;
    return started;
}

inline PortTable TerminalOnCom1(const sim::Engine& engine) {
    PortTable ports;
    ports.Override(1, engine.PortPath());
    return ports;
}

}  // namespace dorvanes::test
