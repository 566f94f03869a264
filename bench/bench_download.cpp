// A whole application download through the real job against the paced virtual terminal, as a
// share of the wire floor of every byte that crossed the line (bytes x 10 / the rate each byte
// went at). Blocks go back to back and each reply paces the next, so the tool should keep the
// line busy except for the replies themselves.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "best_of_runs.h"
#include "common/job_context.h"
#include "formats/file_io.h"
#include "formats/lzari.h"
#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/application_job.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "link/terminal_link.h"
#include "quiet_host.h"
#include "sim/engine.h"
#include "sim/monitor_personality.h"

namespace {

using namespace dorvanes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using bench::QuietHost;

struct Scenario {
    const char* label;
    std::uint8_t baudIndex;
    std::size_t imageBytes;
    bool compressible;  // the content, and whether the terminal takes compressed blocks
    int runs;
    double target;  // share of the wire floor to reach; 0: none
};

struct Measure {
    double elapsed = 0;  // the job, from its start to its return
    std::size_t lineBytes = 0;
    double floor = 0;  // seconds the line needs for those bytes
};

// "KOVAPP23", load address, an image whose entry table and information block sit at its start
// and whose code is random (LZARI cannot shrink it) or repeated text.
Bytes MakeProgram(std::size_t imageBytes, bool compressible) {
    constexpr std::uint32_t kLoad = 0x00620000;
    Bytes image(imageBytes, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(0, kLoad + 16);
    put(4, kLoad + 32);
    put(16, kLoad + 288);
    put(20, kLoad + 292);
    const char name[] = "Benchmark Application           ";
    std::memcpy(image.data() + 32, name, 32);
    std::mt19937 rng(42);
    const std::string line = "MOVE.L (A0)+,D0 ; a line of code the compressor sees again\n";
    for (std::size_t i = 288; i < image.size(); ++i)
        image[i] = compressible ? static_cast<std::uint8_t>(line[i % line.size()])
                                : static_cast<std::uint8_t>(rng());
    const char header[] = "KOVAPP2300620000";
    Bytes file(header, header + 16);
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

// Runs one download; false when it did not succeed.
bool Run(const Scenario& s, const std::string& path, Measure& m) {
    sim::MonitorOptions options;
    options.compress = s.compressible;
    options.capacity = 8u << 20;
    auto personality = std::make_unique<sim::MonitorPersonality>(std::move(options));
    sim::Engine engine(std::move(personality), sim::EngineOptions{});
    std::string error;
    if (!engine.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return false;
    }
    QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    DownloadJob job;
    job.portIndex = 0;
    job.baudIndex = s.baudIndex;
    job.blockDivisor = BlockDivisorFor(s.baudIndex);
    job.appEnabled = true;
    job.appFiles[0] = path;

    const auto start = std::chrono::steady_clock::now();
    station.Download(job, {});
    station.Wait();
    const ResultCode code = station.LastResult();
    m.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != result::Ok) {
        std::fprintf(stderr, "%s: download ended with %d\n", s.label, int{code});
        return false;
    }

    // Bytes go at the wake-up rate until the terminal has answered SetBaud, then at the job's.
    const auto events = engine.Transcript();
    const double session = kBaudRates[s.baudIndex];
    const Bytes setBaudReply = {0x02, 0x00, 0x00, 0x09};
    std::size_t switched = events.size();
    for (std::size_t i = 0; i + 14 <= events.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < setBaudReply.size() && match; ++k)
            match = events[i + k].direction == '<' && events[i + k].byte == setBaudReply[k];
        if (match) {
            switched = i + 14;
            break;
        }
    }
    m.lineBytes = events.size();
    m.floor = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
        m.floor += 10.0 / (i < switched ? 9600.0 : session);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    bool full = false;
    for (int i = 1; i < argc; ++i) {
        check = check || std::strcmp(argv[i], "--check") == 0;
        full = full || std::strcmp(argv[i], "--full-9600") == 0;
    }
    // 1 MiB at 9600 baud takes about 18 minutes a run, so by default 9600 sends 64 KiB, where
    // the session's fixed pauses (the wake-up's 300 ms, the port reopen) weigh far more.
    const Scenario defaults[] = {
        {"115200 baud, 1 MiB incompressible", 6, 1u << 20, false, 3, 0.99},
        {"9600 baud, 64 KiB incompressible", 0, 64u << 10, false, 3, 0.995},
        {"115200 baud, 1 MiB compressible, compressed blocks", 6, 1u << 20, true, 5, 0},
    };
    const Scenario fullRate[] = {
        {"9600 baud, 1 MiB incompressible", 0, 1u << 20, false, 1, 0.995},
    };
    const std::span<const Scenario> scenarios =
        full ? std::span<const Scenario>(fullRate) : std::span<const Scenario>(defaults);
    const fs::path folder =
        fs::temp_directory_path() / ("dorvanes-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    bool allMet = true;
    for (const Scenario& s : scenarios) {
        const std::string path = (folder / "bench.bin").string();
        WriteFileAtomic(path, MakeProgram(s.imageBytes, s.compressible));
        const std::vector<Measure> runs = bench::BestOfRuns<Measure>(
            s.label, s.runs, [&](Measure& m) { return Run(s, path, m); },
            [](const Measure& m) { return m.floor / m.elapsed; });
        if (runs.empty()) {
            allMet = false;
            continue;
        }
        const double baud = kBaudRates[s.baudIndex];
        const auto report = [&](const char* which, const Measure& m) {
            const double payloadRate = static_cast<double>(s.imageBytes) * 10.0 / m.elapsed;
            std::printf(
                "  %-6s %8.2f s, %9zu bytes on the line, wire floor %8.2f s = %6.2f %%, payload "
                "%9.0f bit/s = %6.2f %% of the line rate\n",
                which, m.elapsed, m.lineBytes, m.floor, 100.0 * m.floor / m.elapsed, payloadRate,
                100.0 * payloadRate / baud);
        };
        const Measure& best = runs.front();
        const bool met = s.target == 0 || best.floor / best.elapsed >= s.target;
        allMet = allMet && met;
        std::printf("%s (%d runs", s.label, s.runs);
        if (s.target > 0) std::printf(", target %.1f %% of the wire floor", s.target * 100.0);
        std::printf(")%s\n", met ? "" : "  BELOW TARGET");
        bench::ReportBestAndMedian(runs, report);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return check && !allMet ? 1 : 0;
}
