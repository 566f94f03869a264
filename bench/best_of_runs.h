// Several runs of one benchmark scenario, best first. This machine's virtual CPUs are paused now
// and then for tens of milliseconds, which no program can hide: the best of several runs shows
// what the code itself achieves, and the median how it usually goes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace dorvanes::bench {

// Runs `run` `count` times, each filling in one Measure and saying whether it could, and returns
// the measures ordered by `score`, highest first. A run that fails ends the scenario:
// "<label>: failed" is printed and nothing returned.
template <typename Measure>
std::vector<Measure> BestOfRuns(const char* label, int count,
                                const std::function<bool(Measure&)>& run,
                                const std::function<double(const Measure&)>& score) {
    std::vector<Measure> runs;
    for (int r = 0; r < count; ++r) {
        Measure m{};
        if (!run(m)) {
            std::printf("%s: failed\n", label);
            return {};
        }
        runs.push_back(m);
    }
    std::sort(runs.begin(), runs.end(),
              [&score](const Measure& a, const Measure& b) { return score(a) > score(b); });
    return runs;
}

// The best run and the median one (of BestOfRuns' order), each as `report(which, measure)` prints
// it, flushed so a long benchmark shows each scenario as it ends.
template <typename Measure, typename Report>
void ReportBestAndMedian(const std::vector<Measure>& runs, const Report& report) {
    report("best", runs.front());
    report("median", runs[runs.size() / 2]);
    std::fflush(stdout);
}

}  // namespace dorvanes::bench
