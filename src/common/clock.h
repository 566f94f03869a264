// Time for code that waits: real time in the product (SteadyClock, jobs/steady_clock.h), a virtual
// clock in unit tests.
#pragma once

#include <cstdint>

namespace dorvanes {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::uint64_t NowMs() = 0;
    // Microseconds on the same time line; whole milliseconds where the clock has nothing finer.
    virtual std::uint64_t NowUs() { return NowMs() * 1000; }
    virtual void SleepMs(std::uint32_t ms) = 0;
    // A pause shorter than a millisecond (a character's time on a slow line); whole
    // milliseconds, rounded up, where the clock has nothing finer.
    virtual void SleepUs(std::uint32_t us) { SleepMs((us + 999) / 1000); }
};

// Time that moves only when told to (or when something sleeps on it).
class VirtualClock final : public Clock {
  public:
    std::uint64_t NowMs() override { return now_; }
    void SleepMs(std::uint32_t ms) override { now_ += ms; }
    void Advance(std::uint64_t ms) { now_ += ms; }

  private:
    std::uint64_t now_ = 0;
};

}  // namespace dorvanes
