// Exchange throughput over the real serial link against the paced virtual terminal, as a share
// of the wire floor (bytes x 10 / baud). A receive that sleep-polls falls far short on small
// exchanges; one that wakes on each byte stays close to the line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "best_of_runs.h"
#include "common/job_context.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "link/terminal_link.h"
#include "monitor/frame.h"
#include "quiet_host.h"
#include "sim/engine.h"
#include "sim/personalities.h"

namespace {

using namespace dorvanes;

using bench::QuietHost;

struct Scenario {
    const char* label;
    std::uint32_t baud;
    int exchanges;
    std::size_t requestBytes;  // whole frame
    std::size_t replyBytes;    // whole frame
    double target;             // share of the wire floor to reach
};

// Runs one scenario; returns the share of the wire floor reached, or a negative value.
double Run(const Scenario& s) {
    const std::size_t replyData = s.replyBytes - kFrameOverhead;
    auto personality = std::make_unique<sim::FramePersonality>(
        [replyData](std::uint8_t, std::span<const std::uint8_t>) {
            std::vector<std::uint8_t> reply(replyData, 0x5A);
            reply[0] = 0;  // status: success
            return reply;
        });
    sim::EngineOptions options;
    options.terminalBaud = s.baud;
    sim::Engine engine(std::move(personality), options);
    std::string error;
    if (!engine.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return -1;
    }

    QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    JobContext& context = station.Context();
    TerminalLink& link = station.Link();
    if (link.LinkOpen("COM1", s.baud) != 1) return -1;

    std::vector<std::uint8_t> data(s.requestBytes - kFrameOverhead);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> request = BuildFrame(0x57, data);
    std::vector<std::uint8_t> reply(replyData + 8);

    // One exchange first, so opening and the terminal's start-up are not counted.
    if (MonitorExchange(link, context, request, reply, static_cast<std::uint16_t>(replyData),
                        5000) != 0)
        return -1;

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < s.exchanges; ++i) {
        if (MonitorExchange(link, context, request, reply, static_cast<std::uint16_t>(replyData),
                            5000) != 0)
            return -1;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    link.LinkClose();
    const double floor = static_cast<double>(s.exchanges) *
                         static_cast<double>(s.requestBytes + s.replyBytes) * 10.0 / s.baud;
    return floor / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    constexpr int kRuns = 5;
    const Scenario scenarios[] = {
        {"115200 baud, 8 x (8201-byte request, 10-byte reply)", 115200, 8, 8201, 10, 0.995},
        {"115200 baud, 200 x (10-byte request, 10-byte reply)", 115200, 200, 10, 10, 0.90},
        {"9600 baud, 200 x (10-byte request, 10-byte reply)", 9600, 200, 10, 10, 0.98},
    };
    bool allMet = true;
    for (const auto& s : scenarios) {
        const std::vector<double> ratios = bench::BestOfRuns<double>(
            s.label, kRuns,
            [&s](double& ratio) {
                ratio = Run(s);
                return ratio >= 0;
            },
            [](double ratio) { return ratio; });
        if (ratios.empty()) {
            allMet = false;
            continue;
        }
        const double best = ratios.front();
        const double median = ratios[ratios.size() / 2];
        const bool met = best >= s.target;
        allMet = allMet && met;
        std::printf(
            "%s: best %.2f %%, median %.2f %%, worst %.2f %% of the wire floor over %d runs "
            "(target %.1f %%)%s\n",
            s.label, best * 100.0, median * 100.0, ratios.back() * 100.0, kRuns, s.target * 100.0,
            met ? "" : "  BELOW TARGET");
        std::fflush(stdout);
    }
    return check && !allMet ? 1 : 0;
}
