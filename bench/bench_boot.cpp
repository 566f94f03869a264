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

bool Report(const char* label, double ratio, double target, const char* detail) {
    const bool met = ratio >= target;
    std::printf("%s: %.2f %% of the wire floor (target %.1f %%)%s\n  %s\n", label, ratio * 100,
                target * 100, met ? "" : "  BELOW TARGET", detail);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    for (int i = 1; i < argc; ++i)
        check = check || std::strcmp(argv[i], "--check") == 0;
    const fs::path folder =
        fs::temp_directory_path() / ("dorvanes-bench-boot-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string bios = Put(folder, "bios.dwn", 64u << 10, 1, 0x00400000);
    const std::string monitor = Put(folder, "monitor.dwn", 512u << 10, 2, 0x00480000);
    const std::string smallMonitor = Put(folder, "small.dwn", 64u << 10, 3, 0x00480000);
    bool allMet = true;
    char detail[256];

    // Q23 through its boot ROM, BIOS and monitor: the downloader's hex records and the whole job.
    const Run q23 = SystemInit(sim::BootModel::Q23, sim::BootStart::BootRom, bios, monitor);
    if (q23.code != result::Ok) {
        std::printf("Q23 System Init failed with %d\n", int{q23.code});
        allMet = false;
    } else {
        // The records: 200 data bytes each (the last fewer), sent as 11 + 2n characters with the
        // space, every character echoed.
        const std::size_t program = DlpgmImage(DlpgmBuild::C).size() - 8;
        const std::size_t records = (program + 199) / 200;
        const std::size_t characters = 2 * program + 11 * records;
        const auto first = FindSent(q23.events, "00300000C8");
        std::optional<std::size_t> run;
        if (first) {
            std::size_t sent = 0;
            std::size_t echoed = 0;
            std::size_t lastEcho = *first;
            for (std::size_t i = *first; i < q23.events.size() && echoed < characters; ++i) {
                if (q23.events[i].direction == '>') {
                    ++sent;
                } else if (sent > 0) {
                    ++echoed;
                    lastEcho = i;
                }
                if (sent == characters + 1 && !run) run = i;
            }
            const double elapsed = Seconds(q23.events, *first, lastEcho) + 10.0 / kFast;
            const double floor = static_cast<double>(echoed) * 10.0 / kFast;
            std::snprintf(detail, sizeof detail,
                          "%zu records, %zu echoed bytes, floor %.3f s, took %.3f s", records,
                          echoed, floor, elapsed);
            allMet = Report("Downloader bootstrap as echoed hex records (Q23, 115200 baud)",
                            floor / elapsed, 0.98, detail) &&
                     allMet && echoed == characters;
        }
        // The monitor's data: from its first byte to its last, against the floor of its bytes.
        const auto header = run ? FindSent(q23.events, "00480000", *run) : std::nullopt;
        if (header) {
            const std::size_t dataFirst = *header + 16;
            std::size_t dataLast = dataFirst;
            std::size_t count = 0;
            for (std::size_t i = dataFirst; i < q23.events.size() && count < (512u << 10); ++i) {
                if (q23.events[i].direction != '>') continue;
                dataLast = i;
                ++count;
            }
            const double elapsed = Seconds(q23.events, dataFirst, dataLast) + 10.0 / kFast;
            const double floor = static_cast<double>(count) * 10.0 / kFast;
            std::snprintf(detail, sizeof detail, "%zu bytes, floor %.2f s, took %.2f s", count,
                          floor, elapsed);
            allMet = Report("512 KiB monitor through the downloader (Q23, after its BIOS)",
                            floor / elapsed, 0.98, detail) &&
                     allMet;
        }
        std::printf(
            "Q23 System Init through the boot ROM, 64 KiB BIOS and 512 KiB monitor: "
            "%.2f s\n",
            q23.seconds);
    }

    // Q14-S1 through its boot ROM: the 19200-baud phase, and the whole job.
    const Run q14 = SystemInit(sim::BootModel::Q14S1, sim::BootStart::BootRom, bios, monitor);
    if (q14.code != result::Ok) {
        std::printf("Q14-S1 System Init failed with %d\n", int{q14.code});
        allMet = false;
    } else {
        // From the first register record to the run record: every gap between two characters
        // beyond the character itself, less what the tool must wait there (1 ms after a register
        // record, 200 ms after the records' closing space).
        const auto start = FindSent(q14.events, "FFFFF0000118");
        if (start) {
            // What the tool must wait after each character: 1 ms after a register record, 200 ms
            // after the records' closing space and after the relay loader's last line.
            std::vector<double> required;
            for (std::string_view record : Q14RegisterRecords()) {
                required.insert(required.end(), record.size() - 1, 0.0);
                required.push_back(1000.0);
            }
            required.push_back(200000.0);  // the space after the records
            const std::size_t relay = EmbeddedRelayLoaderText().size();
            const std::size_t lines = static_cast<std::size_t>(std::count(
                EmbeddedRelayLoaderText().begin(), EmbeddedRelayLoaderText().end(), '\n'));
            required.insert(required.end(), relay + lines - 1, 0.0);
            required.push_back(200000.0);  // before the run record
            // Up to the run record's first character.
            std::vector<std::size_t> tool;
            for (std::size_t i = *start; i < q14.events.size() && tool.size() <= required.size();
                 ++i)
                if (q14.events[i].direction == '>') tool.push_back(i);
            double worst = 0;
            double idle = 0;
            for (std::size_t k = 1; k < tool.size() && k - 1 < required.size(); ++k) {
                const double gap = static_cast<double>(q14.events[tool[k]].timeUs -
                                                       q14.events[tool[k - 1]].timeUs) -
                                   kSlowCharUs - required[k - 1];
                idle += std::max(gap, 0.0);
                worst = std::max(worst, gap);
            }
            std::printf(
                "Q14-S1 boot ROM phase at 19200 baud: %zu characters, longest pause beyond "
                "what must be waited %.0f us (one character is %.0f us)%s, idle beyond it %.1f "
                "ms in all\n",
                tool.size(), worst, kSlowCharUs, worst <= kSlowCharUs ? "" : "  ABOVE TARGET",
                idle / 1000.0);
            allMet = allMet && worst <= kSlowCharUs && tool.size() == required.size() + 1;
        }
        std::printf(
            "Q14-S1 System Init through the boot ROM, 64 KiB BIOS and 512 KiB monitor: "
            "%.2f s\n",
            q14.seconds);
    }

    // Monitor only, through each BIOS.
    const Run q23Bios = SystemInit(sim::BootModel::Q23, sim::BootStart::Bios, "", monitor);
    std::printf("Q23 System Init through its BIOS, 512 KiB monitor: %.2f s (result %d)\n",
                q23Bios.seconds, int{q23Bios.code});
    const Run q14Bios = SystemInit(sim::BootModel::Q14S1, sim::BootStart::Bios, "", smallMonitor);
    std::printf(
        "Q14-S1 System Init through its BIOS, 64 KiB monitor in 80-byte pieces 10 ms "
        "apart: %.2f s (result %d)\n",
        q14Bios.seconds, int{q14Bios.code});
    allMet = allMet && q23Bios.code == result::Ok && q14Bios.code == result::Ok;

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return check && !allMet ? 1 : 0;
}
