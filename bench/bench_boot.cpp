// System Init for the Q14-S1 and the Q23 against the paced virtual terminal: the downloader's
// bootstrap as echoed hex records at 115200 against the wire floor of its echoed bytes; the
// Q14-S1 boot ROM's 19200-baud register and relay-loader phase, as the pauses the tool leaves
// on the line beyond those it must make; a 512 KiB monitor through the downloader against the
// floor of its bytes; and the whole System Init of each model. For the two short phases the
// tool and the terminal each get a CPU, and time in which one of those CPUs stood still (a
// virtual machine's host stopped it) is shown and then taken out, as no program could have
// used it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "boot/dlpgm.h"
#include "boot/images/register_records.h"
#include "cpu_stops.h"
#include "formats/provisioning.h"
#include "formats/settings.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "quiet_host.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "support/dwn_text.h"

namespace {

using namespace dorvanes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<sim::WireEvent>;
using test::Dwn;

constexpr double kFast = 115200.0;
constexpr double kSlowCharUs = 10.0 * 1e6 / 19200.0;

std::string Put(const fs::path& folder, const std::string& name, std::size_t bytes,
                std::uint32_t seed, std::uint32_t address) {
    Bytes data(bytes);
    std::mt19937 rng(seed);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Dwn(address, data);
    return path.string();
}

struct Run {
    ResultCode code = result::NoReply;
    double seconds = 0;
    Events events;
    std::unique_ptr<bench::CpuStops> stops;  // watched while the job ran
};

Run SystemInit(sim::BootModel model, sim::BootStart start, const std::string& bios,
               const std::string& monitor, bool watch = false) {
    sim::BootOptions options;
    options.model = model;
    options.start = start;
    options.challengeSeed = 1;
    sim::EngineOptions engineOptions;
    engineOptions.terminalBaud = 19200;
    sim::Engine engine(std::make_unique<sim::BootPersonality>(options), engineOptions);
    Run run;
    std::string error;
    // The terminal on one CPU and the tool on the other, each watched for stops.
    if (watch) bench::PinTo(1);
    const bool started = engine.Start(&error);
    if (watch) bench::PinTo(0);
    if (!started) {
        bench::PinTo(-1);
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return run;
    }
    bench::QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    DownloadJob job;
    job.tab = JobTab::SystemInit;
    job.posModel = model == sim::BootModel::Q14S1 ? PosModel::Q14S1 : PosModel::Q23;
    job.baudIndex = 6;
    job.blockDivisor = BlockDivisorFor(6);
    job.biosEnabled = !bios.empty();
    job.biosFile = bios;
    job.monitorEnabled = !monitor.empty();
    job.monitorFile = monitor;
    if (watch) run.stops = std::make_unique<bench::CpuStops>([&engine] { return engine.NowUs(); });
    const auto begin = std::chrono::steady_clock::now();
    station.SystemInit(job);
    station.Wait();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (run.stops) run.stops->Finish();
    bench::PinTo(-1);
    run.code = station.LastResult();
    run.events = engine.Transcript();
    return run;
}

std::string FailedRun(const Run& run) {
    return run.code == result::Ok ? "the phase was not found on the line"
                                  : "failed with " + std::to_string(int{run.code});
}

// Where the tool's bytes spell `text` (from event index `from`), as the event index of its first
// byte.
std::optional<std::size_t> FindSent(const Events& events, std::string_view text,
                                    std::size_t from = 0) {
    std::vector<std::size_t> tool;
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].direction == '>') tool.push_back(i);
    for (std::size_t k = 0; k + text.size() <= tool.size(); ++k) {
        bool match = true;
        for (std::size_t j = 0; j < text.size() && match; ++j)
            match = events[tool[k + j]].byte == static_cast<std::uint8_t>(text[j]);
        if (match) return tool[k];
    }
    return std::nullopt;
}

double Seconds(const Events& events, std::size_t first, std::size_t last) {
    return static_cast<double>(events[last].timeUs - events[first].timeUs) / 1e6;
}

// The downloader's hex records of a run through the Q23 boot ROM: their echoed bytes against
// the time from the first record's first character to the last echo. The echo of a record runs
// one character behind the record; the line is idle only between records, while the tool
// turns round, or where bytes came late. Nothing when the records are not found.
struct HexRecords {
    double floor = 0;    // seconds
    double elapsed = 0;  // seconds
    // Seconds of the idle time in which the tool's or the terminal's CPU stood still.
    double stood = 0;
    std::vector<double> turns;  // microseconds from a record's last echo to the next record
    double Ratio() const { return elapsed > 0 ? floor / elapsed : 0; }
    double ToolRatio() const { return elapsed > stood ? floor / (elapsed - stood) : 0; }
};

std::optional<HexRecords> MeasureHexRecords(const Run& run) {
    constexpr double kByteUs = 10.0 * 1e6 / kFast;
    // 200 data bytes a record (the last fewer), sent as 11 + 2n characters with the space.
    const std::size_t program = DlpgmImage(DlpgmBuild::C).size() - 8;
    std::vector<std::size_t> ends;  // characters up to the end of each record
    for (std::size_t at = 0; at < program; at += 200)
        ends.push_back((ends.empty() ? 0 : ends.back()) +
                       2 * std::min<std::size_t>(200, program - at) + 11);
    const Events& events = run.events;
    const auto first = FindSent(events, "00300000C8");
    if (!first) return std::nullopt;
    std::vector<std::uint64_t> sent;
    std::vector<std::uint64_t> echoed;
    for (std::size_t i = *first; i < events.size(); ++i) {
        auto& into = events[i].direction == '>' ? sent : echoed;
        if (into.size() < ends.back()) into.push_back(events[i].timeUs);
    }
    if (echoed.size() != ends.back() || sent.size() != ends.back()) return std::nullopt;
    HexRecords m;
    m.floor = static_cast<double>(echoed.size()) * kByteUs / 1e6;
    m.elapsed = static_cast<double>(echoed.back() - sent.front()) / 1e6 + kByteUs / 1e6;
    for (std::size_t r = 0; r + 1 < ends.size(); ++r)
        m.turns.push_back(static_cast<double>(sent[ends[r]]) -
                          static_cast<double>(echoed[ends[r] - 1]) - kByteUs);
    // Idle is wherever no echo is on the line; only there can a stop of a CPU cost time.
    for (std::size_t k = 1; run.stops && k < echoed.size(); ++k) {
        const auto from = echoed[k - 1];
        const auto to = echoed[k] - static_cast<std::uint64_t>(kByteUs);
        if (to > from) m.stood += static_cast<double>(run.stops->Within(from, to)) / 1e6;
    }
    return m;
}

// The Q14-S1 boot ROM phase, from the first register record to the run record: each pause
// between two characters beyond the character itself and what the tool must wait there (1 ms
// after a register record, 200 ms after the records' closing space and after the relay loader).
// The tool's share of a pause leaves out any time its CPU or the terminal's stood still after
// what the tool had to wait.
struct BootRomPauses {
    std::size_t characters = 0;
    double worst = 0;           // microseconds, as measured
    double toolWorst = 0;       // microseconds, less their CPUs' stops
    std::size_t above = 0;      // pauses longer than a character, as measured
    std::size_t toolAbove = 0;  // the same, less their CPUs' stops
    double idle = 0;            // all of it, microseconds
    double toolIdle = 0;
};

std::optional<BootRomPauses> MeasureBootRomPhase(const Run& run) {
    std::vector<double> required;
    for (std::string_view record : Q14RegisterRecords()) {
        required.insert(required.end(), record.size() - 1, 0.0);
        required.push_back(1000.0);
    }
    required.push_back(200000.0);
    const std::string_view relay = EmbeddedRelayLoaderText();
    const auto lines = static_cast<std::size_t>(std::count(relay.begin(), relay.end(), '\n'));
    required.insert(required.end(), relay.size() + lines - 1, 0.0);
    required.push_back(200000.0);
    const Events& events = run.events;
    const auto start = FindSent(events, "FFFFF0000118");
    if (!start) return std::nullopt;
    std::vector<std::uint64_t> tool;
    for (std::size_t i = *start; i < events.size() && tool.size() <= required.size(); ++i)
        if (events[i].direction == '>') tool.push_back(events[i].timeUs);
    if (tool.size() != required.size() + 1) return std::nullopt;
    BootRomPauses m;
    m.characters = tool.size();
    for (std::size_t k = 1; k < tool.size(); ++k) {
        const double idle =
            static_cast<double>(tool[k] - tool[k - 1]) - kSlowCharUs;  // the line quiet
        const double must = required[k - 1];
        const double gap = std::max(idle - must, 0.0);
        // A stop within what had to be waited anyway delays nothing.
        double stood = 0;
        if (run.stops && gap > 0) {
            const std::uint64_t from = tool[k - 1] + static_cast<std::uint64_t>(must);
            stood = static_cast<double>(
                run.stops->Within(from, from + static_cast<std::uint64_t>(gap)));
        }
        const double toolGap = gap - stood;
        m.idle += gap;
        m.toolIdle += toolGap;
        m.worst = std::max(m.worst, gap);
        m.toolWorst = std::max(m.toolWorst, toolGap);
        m.above += gap > kSlowCharUs ? 1 : 0;
        m.toolAbove += toolGap > kSlowCharUs ? 1 : 0;
    }
    return m;
}

// The monitor's data after its header: from its first byte to its last, against their floor.
std::optional<double> MeasureMonitor(const Events& events, std::size_t from, std::size_t bytes) {
    const auto header = FindSent(events, "00480000", from);
    if (!header) return std::nullopt;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t count = 0;
    std::size_t skipped = 0;
    for (std::size_t i = *header; i < events.size() && count < bytes; ++i) {
        if (events[i].direction != '>') continue;
        if (skipped++ < 16) continue;  // the header itself
        if (count++ == 0) first = i;
        last = i;
    }
    if (count != bytes) return std::nullopt;
    const double elapsed = Seconds(events, first, last) + 10.0 / kFast;
    return static_cast<double>(count) * 10.0 / kFast / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    for (int i = 1; i < argc; ++i)
        check = check || std::strcmp(argv[i], "--check") == 0;
    const fs::path folder =
        fs::temp_directory_path() / ("dorvanes-bench-boot-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string smallBios = Put(folder, "small-bios.dwn", 4u << 10, 4, 0x00400000);
    const std::string bios = Put(folder, "bios.dwn", 64u << 10, 1, 0x00400000);
    const std::string monitor = Put(folder, "monitor.dwn", 512u << 10, 2, 0x00480000);
    const std::string smallMonitor = Put(folder, "small.dwn", 64u << 10, 3, 0x00480000);
    bool allMet = true;
    // The short phases run several times; each is judged on the median run.
    constexpr int kRuns = 5;

    bool watched = true;
    std::printf(
        "Downloader bootstrap, echoed hex records at 115200 baud (Q23, %d runs; target 98.0 %% "
        "of the wire floor of the echoed bytes)\n",
        kRuns);
    std::vector<HexRecords> hex;
    for (int r = 0; r < kRuns; ++r) {
        const Run run =
            SystemInit(sim::BootModel::Q23, sim::BootStart::BootRom, smallBios, "", true);
        auto m = run.code == result::Ok ? MeasureHexRecords(run) : std::nullopt;
        if (!m) {
            std::printf("  run %d: %s\n", r + 1, FailedRun(run).c_str());
            continue;
        }
        watched = watched && run.stops->RealTime();
        std::sort(m->turns.begin(), m->turns.end());
        double turns = 0;
        for (double t : m->turns)
            turns += std::max(t, 0.0);
        std::printf(
            "  run %d: %.2f %% as measured; %.2f %% with the %.1f ms taken out in which the "
            "tool's or the terminal's CPU stood still; the tool's turn between records: median "
            "%.0f us, slowest %.0f us, %.1f ms in all\n",
            r + 1, m->Ratio() * 100, m->ToolRatio() * 100, m->stood * 1000,
            m->turns[m->turns.size() / 2], m->turns.back(), turns / 1000.0);
        hex.push_back(*m);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> hexTool;
    std::vector<double> hexRaw;
    for (const HexRecords& m : hex) {
        hexTool.push_back(m.ToolRatio());
        hexRaw.push_back(m.Ratio());
    }
    const bool hexMet = hex.size() == kRuns && median(hexTool) >= 0.98;
    std::printf("  median %.2f %% with the CPUs' stops taken out (%.2f %% as measured)%s\n",
                median(hexTool) * 100, median(hexRaw) * 100, hexMet ? "" : "  BELOW TARGET");
    allMet = allMet && hexMet;

    std::printf(
        "Q14-S1 boot ROM phase at 19200 baud, register records and relay loader (%d runs; "
        "target: no pause longer than one character, %.0f us, beyond what must be waited)\n",
        kRuns, kSlowCharUs);
    std::vector<double> longest;
    std::vector<double> longestRaw;
    for (int r = 0; r < kRuns; ++r) {
        const Run run =
            SystemInit(sim::BootModel::Q14S1, sim::BootStart::BootRom, smallBios, "", true);
        const auto m = run.code == result::Ok ? MeasureBootRomPhase(run) : std::nullopt;
        if (!m) {
            std::printf("  run %d: %s\n", r + 1, FailedRun(run).c_str());
            continue;
        }
        watched = watched && run.stops->RealTime();
        std::printf(
            "  run %d: %zu characters; as measured %zu pauses longer than a character, the "
            "longest %.0f us, %.1f ms idle beyond what must be waited; with the CPUs' stops "
            "taken out %zu, the longest %.0f us, %.1f ms idle\n",
            r + 1, m->characters, m->above, m->worst, m->idle / 1000.0, m->toolAbove, m->toolWorst,
            m->toolIdle / 1000.0);
        longest.push_back(m->toolWorst);
        longestRaw.push_back(m->worst);
    }
    const bool pausesMet = longest.size() == kRuns && median(longest) <= kSlowCharUs;
    std::printf(
        "  the longest pause, median of runs: %.0f us with the CPUs' stops taken out (%.0f us "
        "as measured)%s\n",
        median(longest), median(longestRaw), pausesMet ? "" : "  ABOVE TARGET");
    allMet = allMet && pausesMet;
    if (!watched) {
        std::printf(
            "  (no real-time scheduling here: the CPUs' stops were not watched for, and the "
            "figures stand as measured)\n");
    }

    // Whole System Init, each model through its boot ROM; the monitor's data on the way.
    for (const sim::BootModel model : {sim::BootModel::Q23, sim::BootModel::Q14S1}) {
        const char* name = model == sim::BootModel::Q23 ? "Q23" : "Q14-S1";
        const Run run = SystemInit(model, sim::BootStart::BootRom, bios, monitor);
        if (run.code != result::Ok) {
            std::printf("%s System Init failed with %d\n", name, int{run.code});
            allMet = false;
            continue;
        }
        const auto ratio = MeasureMonitor(run.events, 0, 512u << 10);
        const bool met = ratio && *ratio >= 0.98;
        allMet = allMet && met;
        std::printf(
            "%s System Init through the boot ROM, 64 KiB BIOS and 512 KiB monitor: "
            "%.2f s; the monitor's data at %.2f %% of the wire floor of its bytes "
            "(target 98.0 %%)%s\n",
            name, run.seconds, ratio ? *ratio * 100 : 0, met ? "" : "  BELOW TARGET");
    }
    for (const sim::BootModel model : {sim::BootModel::Q23, sim::BootModel::Q14S1}) {
        const Run run = SystemInit(model, sim::BootStart::Bios, "", smallMonitor);
        std::printf("%s System Init through its BIOS, 64 KiB monitor%s: %.2f s (result %d)\n",
                    model == sim::BootModel::Q23 ? "Q23" : "Q14-S1",
                    model == sim::BootModel::Q23 ? "" : " in 80-byte pieces 10 ms apart",
                    run.seconds, int{run.code});
        allMet = allMet && run.code == result::Ok;
    }

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return check && !allMet ? 1 : 0;
}
