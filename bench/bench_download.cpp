// A whole application download through the real job against the paced virtual terminal, as a
// share of the wire floor of every byte that crossed the line (bytes x 10 / the rate each byte
// went at). Blocks go back to back and each reply paces the next, so the tool should keep the
// line busy except for the replies themselves and the few fixed pauses the session must make
// (after the wake-up, around the rate switch, after the end frame, at every close): the targets
// are judged against the wire floor plus those pauses, and both are printed. The tool and the
// terminal each get a CPU, watched for time the machine stopped it (cpu_stops.h); each figure
// is shown as measured and with those stops taken out, and the targets apply to the latter.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "best_of_runs.h"
#include "common/job_context.h"
#include "cpu_stops.h"
#include "formats/file_io.h"
#include "formats/lzari.h"
#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/application_job.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "link/terminal_link.h"
#include "link/wire_trace.h"
#include "monitor/frame.h"
#include "monitor/session.h"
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

// The pauses an application download session makes by rule, in seconds: the 10 ms every close
// settles (the wake-up's open, the rate switch's close and reopen, the end step), 300 ms after
// the wake-up's answer, 30 + 50 + 30 ms around the rate switch, 20 ms after the end frame.
constexpr double kMandatedPauses = 4 * 0.010 + 0.300 + 0.030 + 0.050 + 0.030 + 0.020;

struct Measure {
    double elapsed = 0;  // the job, from its start to its return
    // Of the time the line stood idle, how long the tool's or the terminal's CPU stood still: a
    // stop while bytes were on the line delayed nothing.
    double stood = 0;
    std::size_t lineBytes = 0;
    double floor = 0;  // seconds the line needs for those bytes
    // Where the line stood idle, by who was to send next: seconds after a terminal byte before
    // the tool's next one (the tool's turn), after a tool byte before the terminal's (its turn),
    // and within one side's run of bytes.
    double toolTurn = 0;
    double terminalTurn = 0;
    double withinRuns = 0;
    // The file's blocks alone, from the first write request's first byte to the last write
    // reply's last byte: their wire floor, how long they took, and the stops while idle.
    double blocksFloor = 0;
    double blocksElapsed = 0;
    double blocksStood = 0;
    double Busy() const { return floor / (elapsed - stood); }
    double BusyWithPauses() const { return (floor + kMandatedPauses) / (elapsed - stood); }
    double BlocksBusy() const { return blocksFloor / (blocksElapsed - blocksStood); }
};

using Events = std::vector<sim::WireEvent>;

// The tool's frames in the transcript: for each, the index of its first and last byte and its
// command. Bytes outside frames (the wake-up's "Q"s) are skipped.
struct SentFrame {
    std::size_t first;
    std::size_t last;
    std::uint8_t command;
};
std::vector<SentFrame> ToolFrames(const Events& events) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].direction == '>') at.push_back(i);
    std::vector<SentFrame> frames;
    for (std::size_t k = 0; k + 4 < at.size();) {
        if (events[at[k]].byte != kStx) {
            ++k;
            continue;
        }
        const std::size_t length =
            std::size_t{events[at[k + 2]].byte} << 8 | events[at[k + 3]].byte;
        const std::size_t end = k + 4 + length;
        if (end >= at.size()) break;
        frames.push_back({at[k], at[end], events[at[k + 1]].byte});
        k = end + 1;
    }
    return frames;
}

// Line time of byte i: the wake-up rate until the terminal has answered SetBaud.
double CharSeconds(std::size_t i, std::size_t switched, double session) {
    return 10.0 / (i < switched ? 9600.0 : session);
}

// Splits the idle time between the transcript's bytes by whose turn it was, and takes out the
// CPUs' stops that fell into it: the whole job's and the blocks' alone.
void Attribute(const Events& events, std::size_t switched, double session,
               const bench::CpuStops& stops, std::uint64_t fromUs, std::uint64_t toUs, Measure& m) {
    const auto stoppedUs = [&stops](double from, double to) {
        return to > from ? static_cast<double>(stops.Within(static_cast<std::uint64_t>(from),
                                                            static_cast<std::uint64_t>(to)))
                         : 0.0;
    };
    std::size_t blocksFirst = events.size();
    std::size_t blocksLast = 0;
    for (const SentFrame& f : ToolFrames(events)) {
        if (f.command != monitor_cmd::FileWrite) continue;
        blocksFirst = std::min(blocksFirst, f.first);
        // The last write's reply ends the blocks: the terminal bytes after the request.
        std::size_t k = f.last + 1;
        while (k < events.size() && events[k].direction == '<')
            ++k;
        blocksLast = std::max(blocksLast, k - 1);
    }
    if (events.empty()) return;
    // Each byte is stamped with when it had wholly crossed the line.
    const auto startOf = [&](std::size_t i) {
        return static_cast<double>(events[i].timeUs) - 1e6 * CharSeconds(i, switched, session);
    };
    m.stood += stoppedUs(static_cast<double>(fromUs), startOf(0)) / 1e6;
    m.stood +=
        stoppedUs(static_cast<double>(events.back().timeUs), static_cast<double>(toUs)) / 1e6;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const double end = static_cast<double>(events[i].timeUs);
        const double next = startOf(i + 1);
        const bool inBlocks = i >= blocksFirst && i < blocksLast;
        if (inBlocks) m.blocksFloor += CharSeconds(i, switched, session);
        if (next <= end) continue;
        const char from = events[i].direction;
        const char to = events[i + 1].direction;
        double& bucket = from == to ? m.withinRuns : (to == '>' ? m.toolTurn : m.terminalTurn);
        bucket += (next - end) / 1e6;
        const double stood = stoppedUs(end, next) / 1e6;
        m.stood += stood;
        if (inBlocks) m.blocksStood += stood;
    }
    if (blocksFirst < blocksLast) {
        m.blocksFloor += CharSeconds(blocksLast, switched, session);
        m.blocksElapsed =
            (static_cast<double>(events[blocksLast].timeUs) - startOf(blocksFirst)) / 1e6;
    }
}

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
    // The terminal on one CPU and the tool on the other, each watched for stops.
    bench::PinTo(1);
    sim::MonitorOptions options;
    options.compress = s.compressible;
    options.capacity = 8u << 20;
    auto personality = std::make_unique<sim::MonitorPersonality>(std::move(options));
    sim::Engine engine(std::move(personality), sim::EngineOptions{});
    std::string error;
    const bool started = engine.Start(&error);
    bench::PinTo(0);
    if (!started) {
        bench::PinTo(-1);
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return false;
    }
    QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    std::unique_ptr<WireTrace> trace;
    if (const char* path = std::getenv("DORVANES_BENCH_TRACE")) {
        trace = std::make_unique<WireTrace>(path);
        station.SetTrace(trace.get());
    }
    DownloadJob job;
    job.portIndex = 0;
    job.baudIndex = s.baudIndex;
    job.blockDivisor = BlockDivisorFor(s.baudIndex);
    job.appEnabled = true;
    job.appFiles[0] = path;

    bench::CpuStops stops([&engine] { return engine.NowUs(); });
    const std::uint64_t fromUs = engine.NowUs();
    const auto start = std::chrono::steady_clock::now();
    station.Download(job, {});
    station.Wait();
    const ResultCode code = station.LastResult();
    m.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t toUs = engine.NowUs();
    stops.Finish();
    bench::PinTo(-1);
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
    Attribute(events, switched, session, stops, fromUs, toUs, m);
    return true;
}

// One run's figures: as measured and with the CPUs' stops taken out, against the plain wire
// floor and the floor plus the mandated pauses, where the idle time went, the blocks alone.
void PrintMeasure(const Scenario& s, const char* which, const Measure& m) {
    const double baud = kBaudRates[s.baudIndex];
    const double payloadRate = static_cast<double>(s.imageBytes) * 10.0 / m.elapsed;
    std::printf(
        "  %-6s %8.2f s (%.3f s of it the CPUs stood still), %9zu bytes on the line, "
        "payload %9.0f bit/s = %6.2f %% of the line rate\n",
        which, m.elapsed, m.stood, m.lineBytes, payloadRate, 100.0 * payloadRate / baud);
    std::printf(
        "         wire floor %8.3f s: %6.2f %% (as measured %6.2f %%); wire floor + "
        "mandated pauses %8.3f s: %6.2f %% (as measured %6.2f %%)\n",
        m.floor, 100.0 * m.Busy(), 100.0 * m.floor / m.elapsed, m.floor + kMandatedPauses,
        100.0 * m.BusyWithPauses(), 100.0 * (m.floor + kMandatedPauses) / m.elapsed);
    std::printf(
        "         idle line: %.3f s on the tool's turn, %.3f s on the terminal's, %.3f s "
        "inside one side's bytes\n",
        m.toolTurn, m.terminalTurn, m.withinRuns);
    std::printf(
        "         the blocks alone: %.3f s, wire floor %.3f s: %6.2f %% (as measured "
        "%6.2f %%)\n",
        m.blocksElapsed, m.blocksFloor, 100.0 * m.BlocksBusy(),
        100.0 * m.blocksFloor / m.blocksElapsed);
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    bool full = false;
    bool brief = false;
    for (int i = 1; i < argc; ++i) {
        check = check || std::strcmp(argv[i], "--check") == 0;
        full = full || std::strcmp(argv[i], "--full-9600") == 0;
        brief = brief || std::strcmp(argv[i], "--short") == 0;
    }
    // 1 MiB at 9600 baud takes about 18 minutes a run, so by default 9600 sends 64 KiB, where
    // the session's fixed pauses (the wake-up's 300 ms, the port reopen) weigh far more.
    const Scenario defaults[] = {
        {"115200 baud, 1 MiB incompressible", 6, 1u << 20, false, 3, 0.995},
        {"9600 baud, 64 KiB incompressible", 0, 64u << 10, false, 3, 0.995},
        {"115200 baud, 1 MiB compressible, compressed blocks", 6, 1u << 20, true, 5, 0.98},
    };
    const Scenario fullRate[] = {
        {"9600 baud, 1 MiB incompressible", 0, 1u << 20, false, 1, 0.995},
    };
    // --short: the compressed download alone, half a minute, for CI.
    std::span<const Scenario> scenarios =
        full ? std::span<const Scenario>(fullRate) : std::span<const Scenario>(defaults);
    if (brief) scenarios = std::span<const Scenario>(defaults).last(1);
    const fs::path folder =
        fs::temp_directory_path() / ("dorvanes-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    bool allMet = true;
    for (const Scenario& s : scenarios) {
        const std::string path = (folder / "bench.bin").string();
        WriteFileAtomic(path, MakeProgram(s.imageBytes, s.compressible));
        // The whole job against the wire floor plus the mandated pauses; for compressed blocks
        // also the blocks alone against their own floor (the fixed pauses weigh heavily beside
        // a few seconds of compressed data), and the worse of the two counts.
        const auto score = [&s](const Measure& m) {
            return s.compressible ? std::min(m.BusyWithPauses(), m.BlocksBusy())
                                  : m.BusyWithPauses();
        };
        const std::vector<Measure> runs = bench::BestOfRuns<Measure>(
            s.label, s.runs, [&](Measure& m) { return Run(s, path, m); }, score);
        if (runs.empty()) {
            allMet = false;
            continue;
        }
        const auto report = [&s](const char* which, const Measure& m) {
            PrintMeasure(s, which, m);
        };
        const Measure& best = runs.front();
        const bool met = s.target == 0 || score(best) >= s.target;
        allMet = allMet && met;
        std::printf("%s (%d runs", s.label, s.runs);
        if (s.target > 0) {
            std::printf(
                ", target %.1f %% of the wire floor + mandated pauses%s, CPU stops taken out",
                s.target * 100.0, s.compressible ? " and of the blocks' own floor" : "");
        }
        std::printf(")%s\n", met ? "" : "  BELOW TARGET");
        bench::ReportBestAndMedian(runs, report);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return check && !allMet ? 1 : 0;
}
