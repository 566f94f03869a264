// System Init for the Q14-S1 and the Q23 against the paced virtual terminal: the downloader's
// bootstrap as echoed hex records at 115200 against the wire floor of its echoed bytes; the
// Q14-S1 boot ROM's 19200-baud register and relay-loader phase, as the idle time the tool leaves
// on the line beyond the pauses it must make; a 512 KiB monitor through the downloader against
// the floor of its bytes; and the whole System Init of each model.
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

#include "boot/bootstrap.h"
#include "boot/images/register_records.h"
#include "formats/provisioning.h"
#include "formats/settings.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "quiet_host.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"

namespace {

using namespace dorvanes;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<sim::WireEvent>;

constexpr double kFast = 115200.0;
constexpr double kSlowCharUs = 10.0 * 1e6 / 19200.0;

// S3 records of 32 bytes from `address` and an S7 terminator.
std::string Dwn(std::uint32_t address, const Bytes& data) {
    std::string text;
    char hex[3];
    for (std::size_t at = 0; at < data.size(); at += 32) {
        const std::size_t n = std::min<std::size_t>(32, data.size() - at);
        const auto a = static_cast<std::uint32_t>(address + at);
        Bytes body{static_cast<std::uint8_t>(n + 5), static_cast<std::uint8_t>(a >> 24),
                   static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                   static_cast<std::uint8_t>(a)};
        body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
        unsigned sum = 0;
        text += "S3";
        for (std::uint8_t b : body) {
            sum += b;
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        std::snprintf(hex, sizeof hex, "%02X", ~sum & 0xFFu);
        text += std::string(hex) + "\r\n";
    }
    return text + "S70500000000FA\r\n";
}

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
};

Run SystemInit(sim::BootModel model, sim::BootStart start, const std::string& bios,
               const std::string& monitor) {
    sim::BootOptions options;
    options.model = model;
    options.start = start;
    options.challengeSeed = 1;
    sim::EngineOptions engineOptions;
    engineOptions.terminalBaud = 19200;
    sim::Engine engine(std::make_unique<sim::BootPersonality>(options), engineOptions);
    Run run;
    std::string error;
    if (!engine.Start(&error)) {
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
    const auto begin = std::chrono::steady_clock::now();
    station.SystemInit(job);
    station.Wait();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.code = station.LastResult();
    run.events = engine.Transcript();
    return run;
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
// the time from the first record's first character to the last echo. Nothing when not found.
struct HexRecords {
    std::size_t echoed = 0;
    double floor = 0;
    double elapsed = 0;
    std::optional<std::size_t> runRecord;  // where the run record starts
    std::vector<double> turns;  // microseconds from a record's last echo to the next record
    double echoIdle = 0;        // microseconds the echo stream stood still inside records
    double Ratio() const { return elapsed > 0 ? floor / elapsed : 0; }
};

std::optional<HexRecords> MeasureHexRecords(const Events& events) {
    // 200 data bytes a record (the last fewer), sent as 11 + 2n characters with the space.
    const std::size_t program = DlpgmImage(DlpgmBuild::C).size() - 8;
    const std::size_t records = (program + 199) / 200;
    const std::size_t characters = 2 * program + 11 * records;
    const auto first = FindSent(events, "00300000C8");
    if (!first) return std::nullopt;
    HexRecords m;
    std::size_t sent = 0;
    std::size_t lastEcho = *first;
    bool echoing = false;
    for (std::size_t i = *first; i < events.size() && !m.runRecord; ++i) {
        if (events[i].direction == '>') {
            if (echoing && m.echoed < characters) {
                m.turns.push_back(static_cast<double>(events[i].timeUs - events[lastEcho].timeUs) -
                                  10.0 * 1e6 / kFast);
            }
            echoing = false;
            if (++sent == characters + 1) m.runRecord = i;
        } else if (m.echoed < characters) {
            if (m.echoed > 0 && !echoing && events[lastEcho].direction == '<') {
                m.echoIdle +=
                    std::max(0.0, static_cast<double>(events[i].timeUs - events[lastEcho].timeUs) -
                                      10.0 * 1e6 / kFast);
            }
            ++m.echoed;
            lastEcho = i;
            // A record's echo ends when all its characters are back.
            echoing = m.echoed == sent;
        }
    }
    if (m.echoed != characters) return std::nullopt;
    m.elapsed = Seconds(events, *first, lastEcho) + 10.0 / kFast;
    m.floor = static_cast<double>(m.echoed) * 10.0 / kFast;
    return m;
}

// The Q14-S1 boot ROM phase, from the first register record to the run record: each pause
// between two characters beyond the character itself and what the tool must wait there (1 ms
// after a register record, 200 ms after the records' closing space and after the relay loader).
struct BootRomPauses {
    std::size_t characters = 0;
    double worst = 0;  // microseconds
    double p99 = 0;
    std::size_t above = 0;  // pauses longer than one character
    double idle = 0;        // all of it, microseconds
};

std::optional<BootRomPauses> MeasureBootRomPhase(const Events& events) {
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
    const auto start = FindSent(events, "FFFFF0000118");
    if (!start) return std::nullopt;
    std::vector<std::size_t> tool;
    for (std::size_t i = *start; i < events.size() && tool.size() <= required.size(); ++i)
        if (events[i].direction == '>') tool.push_back(i);
    if (tool.size() != required.size() + 1) return std::nullopt;
    BootRomPauses m;
    m.characters = tool.size();
    std::vector<double> gaps;
    for (std::size_t k = 1; k < tool.size(); ++k) {
        const double gap =
            static_cast<double>(events[tool[k]].timeUs - events[tool[k - 1]].timeUs) - kSlowCharUs -
            required[k - 1];
        gaps.push_back(std::max(gap, 0.0));
        m.idle += std::max(gap, 0.0);
        m.above += gap > kSlowCharUs ? 1 : 0;
    }
    std::sort(gaps.begin(), gaps.end());
    m.worst = gaps.back();
    m.p99 = gaps[gaps.size() * 99 / 100];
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
    // This machine's virtual CPUs are paused now and then for tens of milliseconds, which no
    // program can hide: the short phases run several times, best and median shown.
    constexpr int kRuns = 5;

    std::vector<double> hex;
    for (int r = 0; r < kRuns; ++r) {
        const Run run = SystemInit(sim::BootModel::Q23, sim::BootStart::BootRom, smallBios, "");
        auto m = run.code == result::Ok ? MeasureHexRecords(run.events) : std::nullopt;
        if (!m) continue;
        hex.push_back(m->Ratio());
        std::sort(m->turns.begin(), m->turns.end());
        if (!m->turns.empty()) {
            double turns = 0;
            for (double t : m->turns)
                turns += std::max(t, 0.0);
            std::printf(
                "  run %d: %.2f %%; the tool's turn between records: median %.0f us, slowest "
                "%.0f us, %.1f ms in all; the terminal's echo stood still %.1f ms inside "
                "records\n",
                r + 1, m->Ratio() * 100, m->turns[m->turns.size() / 2], m->turns.back(),
                turns / 1000.0, m->echoIdle / 1000.0);
        }
    }
    std::sort(hex.begin(), hex.end(), std::greater<>());
    const bool hexMet = hex.size() == kRuns && hex.front() >= 0.98;
    std::printf(
        "Downloader bootstrap, echoed hex records at 115200 baud (Q23, %d runs, target "
        "98.0 %% of the wire floor of the echoed bytes)%s\n  best %.2f %%, median %.2f %%\n",
        kRuns, hexMet ? "" : "  BELOW TARGET", hex.empty() ? 0 : hex.front() * 100,
        hex.empty() ? 0 : hex[hex.size() / 2] * 100);
    allMet = allMet && hexMet;

    std::vector<BootRomPauses> pauses;
    for (int r = 0; r < kRuns; ++r) {
        const Run run = SystemInit(sim::BootModel::Q14S1, sim::BootStart::BootRom, smallBios, "");
        const auto m = run.code == result::Ok ? MeasureBootRomPhase(run.events) : std::nullopt;
        if (m) pauses.push_back(*m);
    }
    std::sort(pauses.begin(), pauses.end(),
              [](const BootRomPauses& a, const BootRomPauses& b) { return a.p99 < b.p99; });
    const bool pausesMet = pauses.size() == kRuns && pauses.front().p99 <= kSlowCharUs;
    std::printf(
        "Q14-S1 boot ROM phase at 19200 baud, register records and relay loader (%d "
        "runs, target: pauses no longer than one character, %.0f us, beyond what must be "
        "waited)%s\n",
        kRuns, kSlowCharUs, pausesMet ? "" : "  ABOVE TARGET");
    for (const char* which : {"best", "median"}) {
        if (pauses.empty()) break;
        const BootRomPauses& m = which[0] == 'b' ? pauses.front() : pauses[pauses.size() / 2];
        std::printf(
            "  %-6s %zu characters; 99 %% of pauses within %.0f us, %zu longer than a "
            "character, the longest %.0f us; idle beyond what must be waited %.1f ms\n",
            which, m.characters, m.p99, m.above, m.worst, m.idle / 1000.0);
    }
    allMet = allMet && pausesMet;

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
