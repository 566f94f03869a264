// A job station on COM1 wired to a virtual terminal that runs one personality, for the end-to-end
// tests of the Driver and System Init jobs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "jobs/download_job.h"
#include "jobs/job_station.h"
#include "sim/engine.h"
#include "support/recording_host.h"
#include "support/terminal_port.h"

namespace dorvanes::test {

template <typename Personality>
struct StationRig {
    // The job starts at 115200 on COM1; the terminal listens at `terminalBaud` until told
    // otherwise.
    template <typename Options>
    StationRig(Options options, std::uint32_t terminalBaud)
        : terminal(new Personality(std::move(options))),
          engine(std::unique_ptr<sim::Personality>(terminal), EngineAt(terminalBaud)),
          started(StartTerminal(engine)),
          station(host, TerminalOnCom1(engine)) {
        job.portIndex = 0;
        job.baudIndex = kFastest;
        job.blockDivisor = BlockDivisorFor(kFastest);
    }

    static sim::EngineOptions EngineAt(std::uint32_t baud) {
        sim::EngineOptions options;
        options.terminalBaud = baud;
        return options;
    }

    // Runs the tab's job to its end and gives its result.
    ResultCode Run(JobTab tab) {
        job.tab = tab;
        EXPECT_TRUE(tab == JobTab::Driver ? station.Driver(job) : station.SystemInit(job));
        station.Wait();
        return station.LastResult();
    }

    bool StatusSeen(const std::string& text) const {
        return std::find(host.statuses.begin(), host.statuses.end(), text) != host.statuses.end();
    }
    std::size_t BytesFromTool() const {
        const auto events = engine.Transcript();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [](auto& e) { return e.direction == '>'; }));
    }

    static constexpr std::uint8_t kFastest = 6;  // 115200

    Personality* terminal;  // owned by the engine
    sim::Engine engine;
    bool started = false;
    RecordingHost host;
    JobStation station;
    DownloadJob job;
};

}  // namespace dorvanes::test
