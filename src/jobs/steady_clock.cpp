#include "jobs/steady_clock.h"

#include <cerrno>
#include <ctime>

namespace dorvanes {

std::uint64_t SteadyClock::NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t SteadyClock::NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

void SleepNs(std::uint64_t ns) {
    timespec want{};
    want.tv_sec = static_cast<time_t>(ns / 1000000000u);
    want.tv_nsec = static_cast<long>(ns % 1000000000u);
    // A signal (SIGINT for Stop) must not cut a pause short: sleep on for what is left.
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR)
        want = left;
}

}  // namespace

void SteadyClock::SleepMs(std::uint32_t ms) {
    SleepNs(std::uint64_t{ms} * 1000000u);
}

void SteadyClock::SleepUs(std::uint32_t us) {
    SleepNs(std::uint64_t{us} * 1000u);
}

}  // namespace dorvanes
