// What one running job shares with the thread that started it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"
#include "common/job_host.h"

namespace dorvanes {

struct JobContext {
    JobContext(JobHost& h, Clock& c) : host(h), clock(c) {}

    JobHost& host;
    Clock& clock;
    // Set by Stop and by closing the window; every wait on the terminal polls it.
    std::atomic<std::uint32_t> stopRequested{0};
    // Set while the window closes: EnableControls must not touch it any more.
    std::atomic<bool> closing{false};

    bool StopRequested() const { return stopRequested.load(std::memory_order_relaxed) != 0; }
};

}  // namespace dorvanes
