// An application the virtual terminal holds when it starts, in one line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/monitor_personality.h"

namespace dorvanes::test {

inline sim::InstalledApp App(std::uint8_t slot, const std::string& name,
                             std::vector<std::string> paramFiles = {}) {
    sim::InstalledApp app;
    app.slot = slot;
    app.name = name;
    app.paramFiles = std::move(paramFiles);
    return app;
}

}  // namespace dorvanes::test
