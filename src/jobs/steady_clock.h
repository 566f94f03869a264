// Real time for the product's jobs.
#pragma once

#include "common/clock.h"

namespace dorvanes {

// CLOCK_MONOTONIC milliseconds and a real sleep.
class SteadyClock final : public Clock {
  public:
    std::uint64_t NowMs() override;
    std::uint64_t NowUs() override;
    void SleepMs(std::uint32_t ms) override;
    void SleepUs(std::uint32_t us) override;
};

}  // namespace dorvanes
