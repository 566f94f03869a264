// When the tool or the virtual terminal could not run during a benchmark. A virtual machine's
// host stops its CPUs now and then for milliseconds; a thread on a stopped CPU cannot run, so
// such time says nothing about the tool. The benchmark puts the terminal's thread on one CPU
// and the tool's on another (PinTo) and watches both: one real-time thread on each, pinned,
// sleeps to a fine schedule and notes each wake-up that came late. No ordinary thread runs on a
// CPU while its real-time watcher waits to, so a late wake-up is time that CPU was not there
// for the tool or the terminal. Without real-time scheduling (not root) nothing is noted and
// every figure stays as measured.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dorvanes::bench {

// Keeps the calling thread, and the threads it starts from now on, on one CPU: `cpu` modulo the
// CPUs there are. Everything back with PinTo(-1).
inline void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned c = 0; c < cpus; ++c)
        if (cpu < 0 || c == static_cast<unsigned>(cpu) % cpus) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

class CpuStops {
  public:
    using Span = std::pair<std::uint64_t, std::uint64_t>;  // [from, to) microseconds

    // Watches CPUs 0 and 1 (those PinTo(0) and PinTo(1) give); `now` gives the time on the
    // clock the spans are wanted on.
    explicit CpuStops(std::function<std::uint64_t()> now) : now_(std::move(now)) {
        const unsigned cpus = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
        lates_.resize(cpus);
        ready_ = static_cast<int>(cpus);
        for (unsigned cpu = 0; cpu < cpus; ++cpu)
            threads_.emplace_back([this, cpu] { Watch(cpu); });
        std::unique_lock lock(mutex_);
        startedCv_.wait(lock, [this] { return ready_ == 0; });
    }
    ~CpuStops() { Finish(); }
    CpuStops(const CpuStops&) = delete;
    CpuStops& operator=(const CpuStops&) = delete;

    // Stops watching; from then on Within() answers.
    void Finish() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    bool RealTime() const { return realTime_; }

    // How much of [from, to) one of the watched CPUs stood still.
    std::uint64_t Within(std::uint64_t from, std::uint64_t to) const {
        std::vector<Span> cut;
        for (const auto& lates : lates_) {
            for (const auto& [a, b] : lates) {
                const std::uint64_t lo = std::max(a, from);
                const std::uint64_t hi = std::min(b, to);
                if (hi > lo) cut.emplace_back(lo, hi);
            }
        }
        std::sort(cut.begin(), cut.end());
        std::uint64_t total = 0;
        std::uint64_t reached = from;
        for (const auto& [a, b] : cut) {
            if (b <= reached) continue;
            total += b - std::max(a, reached);
            reached = b;
        }
        return total;
    }

    // The same, leaving out the `busy` spans (in order, not overlapping): a stop while the
    // line carried bytes delayed nothing.
    std::uint64_t WithinIdle(const std::vector<Span>& busy, std::uint64_t from,
                             std::uint64_t to) const {
        std::uint64_t total = 0;
        std::uint64_t at = from;
        for (const auto& [a, b] : busy) {
            if (b <= at) continue;
            if (a >= to) break;
            if (a > at) total += Within(at, a);
            at = std::max(at, b);
        }
        if (to > at) total += Within(at, to);
        return total;
    }

  private:
    // A wake-up this late counts; the schedule's period bounds how much of a stop goes unseen.
    static constexpr std::int64_t kPeriodNs = 200'000;
    static constexpr std::int64_t kLateNs = 100'000;

    static std::int64_t MonotonicNs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    void Watch(unsigned cpu) {
        PinTo(static_cast<int>(cpu));
        sched_param param{};
        param.sched_priority = 10;
        const bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        {
            std::lock_guard lock(mutex_);
            realTime_ = realTime_ && realTime;
            --ready_;
        }
        startedCv_.notify_all();
        std::vector<Span>& lates = lates_[cpu];
        std::int64_t due = MonotonicNs();
        while (!stop_) {
            due += kPeriodNs;
            const timespec at{static_cast<time_t>(due / 1'000'000'000),
                              static_cast<long>(due % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            const std::int64_t woke = MonotonicNs();
            if (woke - due <= kLateNs) continue;
            if (realTime) {
                // Only from when it should have woken: the stop may have begun earlier, unseen.
                const std::uint64_t to = now_();
                const auto late = static_cast<std::uint64_t>((woke - due) / 1000);
                lates.emplace_back(to > late ? to - late : 0, to);
            }
            due = woke;
        }
    }

    std::function<std::uint64_t()> now_;
    std::vector<std::thread> threads_;
    std::vector<std::vector<Span>> lates_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable startedCv_;
    int ready_ = 0;
    bool realTime_ = true;
};

}  // namespace dorvanes::bench
