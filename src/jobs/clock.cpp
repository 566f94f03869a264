#include "jobs/clock.h"

#include <cerrno>
#include <ctime>

namespace dorvanes {

std::uint64_t SteadyClock::NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void SteadyClock::SleepMs(std::uint32_t ms) {
    timespec want{};
    want.tv_sec = static_cast<time_t>(ms / 1000u);
    want.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // A signal (SIGINT for Stop) must not cut a pause short: sleep on for what is left.
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR)
        want = left;
}

}  // namespace dorvanes
