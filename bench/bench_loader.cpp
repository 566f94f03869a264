// Transfers through the terminal's resident loaders against the paced virtual terminal: a 1 MiB
// Q35 monitor through the Q35 family's loader and a 256 KiB driver through the framed loader, as
// a share of the wire floor of every byte that crossed the line while the blocks went (bytes x
// 10 / 115200). Blocks go back to back; the loader's ACK and status and the tool's ACK are the
// only gaps.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "best_of_runs.h"
#include "boot/loader.h"
#include "formats/file_io.h"
#include "formats/settings.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "monitor/frame.h"
#include "quiet_host.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"

namespace {

using namespace dorvanes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr double kLineBaud = 115200.0;
constexpr std::uint8_t kFastest = 6;

struct Scenario {
    const char* label;
    sim::LoaderFamily family;
    PosModel model;
    JobTab tab;
    std::size_t bytes;
    std::uint8_t blockCommand;
    int runs;
    double target;
};

struct Measure {
    double job = 0;             // the whole job, handshake to end frame
    double blocks = 0;          // from the first block's first byte to the last block's last ACK
    std::size_t lineBytes = 0;  // in that window, both directions
    double floor = 0;
    std::size_t resent = 0;  // block frames sent more than once
};

// Where each frame the tool sent starts in the transcript, and its command.
struct SentFrame {
    std::size_t at;
    std::uint8_t command;
};

std::vector<SentFrame> FramesFromTool(const std::vector<sim::WireEvent>& events) {
    std::vector<std::size_t> tool;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].direction == '>') tool.push_back(i);
    std::vector<SentFrame> frames;
    for (std::size_t k = 0; k + 3 < tool.size();) {
        if (events[tool[k]].byte != kStx) {
            ++k;
            continue;
        }
        const std::size_t length =
            std::size_t{events[tool[k + 2]].byte} << 8 | events[tool[k + 3]].byte;
        frames.push_back({tool[k], events[tool[k + 1]].byte});
        k += 5 + length;
    }
    return frames;
}

bool Run(const Scenario& s, const std::string& path, Measure& m) {
    sim::LoaderOptions options;
    options.family = s.family;
    sim::EngineOptions engineOptions;
    engineOptions.terminalBaud = 115200;
    sim::Engine engine(std::make_unique<sim::LoaderPersonality>(options), engineOptions);
    std::string error;
    if (!engine.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return false;
    }
    bench::QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    DownloadJob job;
    job.tab = s.tab;
    job.posModel = s.model;
    job.baudIndex = kFastest;
    job.blockDivisor = BlockDivisorFor(kFastest);
    if (s.tab == JobTab::Driver) {
        job.driverEnabled = true;
        job.driverFile = path;
    } else {
        job.monitorEnabled = true;
        job.monitorFile = path;
    }
    const auto start = std::chrono::steady_clock::now();
    if (s.tab == JobTab::Driver) {
        station.Driver(job);
    } else {
        station.SystemInit(job);
    }
    station.Wait();
    m.job = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (station.LastResult() != result::Ok) {
        std::fprintf(stderr, "%s: ended with %d\n", s.label, int{station.LastResult()});
        return false;
    }

    const auto events = engine.Transcript();
    const auto frames = FramesFromTool(events);
    std::optional<std::size_t> first;
    std::optional<std::size_t> end;
    const std::size_t blockSize = LoaderBlockSize(job.blockDivisor);
    const std::size_t blocks = (s.bytes + blockSize - 1) / blockSize;
    std::size_t sent = 0;
    for (const SentFrame& f : frames) {
        if (f.command == s.blockCommand) ++sent;
        if (f.command == s.blockCommand && !first) first = f.at;
        if (f.command == loader_cmd::End) end = f.at;
    }
    if (!first || !end || *end <= *first) {
        std::fprintf(stderr, "%s: no blocks found on the line\n", s.label);
        return false;
    }
    m.resent = sent - blocks;
    // The window ends with the tool's ACK of the last block's status, the byte before the end
    // frame.
    const std::size_t last = *end - 1;
    m.lineBytes = last - *first + 1;
    m.floor = static_cast<double>(m.lineBytes) * 10.0 / kLineBaud;
    // Event times are when a byte had arrived; the first one's own time on the line counts too.
    m.blocks =
        static_cast<double>(events[last].timeUs - events[*first].timeUs) / 1e6 + 10.0 / kLineBaud;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    for (int i = 1; i < argc; ++i)
        check = check || std::strcmp(argv[i], "--check") == 0;
    // 1 MiB takes a minute and a half a run at 115200.
    const Scenario scenarios[] = {
        {"Q35 monitor, 1 MiB, Q35 family's loader, 115200 baud", sim::LoaderFamily::Q35,
         PosModel::Q35, JobTab::SystemInit, 1u << 20, loader_cmd::DriverBlock, 2, 0.99},
        {"driver, 256 KiB, framed loader, 115200 baud", sim::LoaderFamily::Framed, PosModel::Q14S1,
         JobTab::Driver, 256u << 10, loader_cmd::DriverBlock, 3, 0.99},
    };
    const fs::path folder =
        fs::temp_directory_path() / ("dorvanes-bench-loader-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    bool allMet = true;
    for (const Scenario& s : scenarios) {
        const std::string path = (folder / "image.bin").string();
        {
            Bytes file(s.bytes);
            std::mt19937 rng(7);
            for (auto& b : file)
                b = static_cast<std::uint8_t>(rng());
            WriteFileAtomic(path, file);
        }
        const std::vector<Measure> runs = bench::BestOfRuns<Measure>(
            s.label, s.runs, [&](Measure& m) { return Run(s, path, m); },
            [](const Measure& m) { return m.floor / m.blocks; });
        if (runs.empty()) {
            allMet = false;
            continue;
        }
        const Measure& best = runs.front();
        const bool met = best.floor / best.blocks >= s.target;
        allMet = allMet && met;
        std::printf("%s (%d runs, target %.1f %% of the wire floor)%s\n", s.label, s.runs,
                    s.target * 100.0, met ? "" : "  BELOW TARGET");
        const auto report = [&](const char* which, const Measure& m) {
            std::printf(
                "  %-6s blocks %7.2f s, %8zu bytes on the line, wire floor %7.2f s = %6.2f %%; "
                "whole job %7.2f s, %zu block(s) resent\n",
                which, m.blocks, m.lineBytes, m.floor, 100.0 * m.floor / m.blocks, m.job, m.resent);
        };
        bench::ReportBestAndMedian(runs, report);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return check && !allMet ? 1 : 0;
}
