// Exchange throughput over the real serial link against the paced virtual terminal, as a share
// of the wire floor (bytes x 10 / baud). A receive that sleep-polls falls far short on small
// exchanges; one that wakes on each byte stays close to the line. The tool and the terminal each
// get a CPU, watched for time the machine stopped it while the line stood idle (cpu_stops.h):
// each share is shown as measured and with those stops taken out; the targets apply to the
// latter. Then what waiting costs: CPU seconds per second while a job waits on a terminal that
// never answers (the wake-up's thousands of attempts) and while one reply is awaited for long.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "best_of_runs.h"
#include "common/job_context.h"
#include "cpu_stops.h"
#include "jobs/download_job.h"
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

struct Share {
    double measured = -1;  // the share of the wire floor as measured
    double adjusted = -1;  // with the CPUs' stops in the line's idle time taken out
    double stood = 0;      // seconds taken out
};

// The spans the line carried bytes, from the transcript (each byte stamped when it had wholly
// crossed the line).
std::vector<bench::CpuStops::Span> Busy(const std::vector<sim::WireEvent>& events,
                                        std::uint32_t baud) {
    const auto charUs = static_cast<std::uint64_t>(10.0 * 1e6 / baud);
    std::vector<bench::CpuStops::Span> busy;
    for (const sim::WireEvent& e : events) {
        const std::uint64_t from = e.timeUs > charUs ? e.timeUs - charUs : 0;
        if (!busy.empty() && from <= busy.back().second) {
            busy.back().second = std::max(busy.back().second, e.timeUs);
        } else {
            busy.emplace_back(from, e.timeUs);
        }
    }
    return busy;
}

// Runs one scenario; a negative share when it failed.
Share Run(const Scenario& s) {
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
    // The terminal on one CPU and the tool on the other, each watched for stops.
    bench::PinTo(1);
    const bool started = engine.Start(&error);
    bench::PinTo(0);
    struct Unpin {
        ~Unpin() { bench::PinTo(-1); }
    } unpin;
    if (!started) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return {};
    }

    QuietHost host;
    PortTable ports;
    ports.Override(1, engine.PortPath());
    JobStation station(host, ports);
    JobContext& context = station.Context();
    TerminalLink& link = station.Link();
    if (link.LinkOpen("COM1", s.baud) != 1) return {};

    std::vector<std::uint8_t> data(s.requestBytes - kFrameOverhead);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> request = BuildFrame(0x57, data);
    std::vector<std::uint8_t> reply(replyData + 8);

    // One exchange first, so opening and the terminal's start-up are not counted.
    if (MonitorExchange(link, context, request, reply, static_cast<std::uint16_t>(replyData),
                        5000) != 0)
        return {};

    bench::CpuStops stops([&engine] { return engine.NowUs(); });
    const std::uint64_t fromUs = engine.NowUs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < s.exchanges; ++i) {
        if (MonitorExchange(link, context, request, reply, static_cast<std::uint16_t>(replyData),
                            5000) != 0)
            return {};
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t toUs = engine.NowUs();
    stops.Finish();
    link.LinkClose();
    const double floor = static_cast<double>(s.exchanges) *
                         static_cast<double>(s.requestBytes + s.replyBytes) * 10.0 / s.baud;
    Share share;
    share.stood =
        static_cast<double>(stops.WithinIdle(Busy(engine.Transcript(), s.baud), fromUs, toUs)) /
        1e6;
    share.measured = floor / elapsed;
    share.adjusted = floor / (elapsed - share.stood);
    return share;
}

// Never answers.
class SilentTerminal final : public sim::Personality {
  public:
    void OnByte(std::uint8_t, sim::Wire&) override {}
};

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds per second over `seconds` of waiting on a silent terminal: an application job in
// its wake-up attempts (the tool's whole process: the job's thread and the link), and one
// reply awaited with RebuildFileSystem's 65 s timeout on this thread alone.
struct Waiting {
    double job = -1;
    double reply = -1;
};

// The silent terminal runs in a process of its own, so the waiting figures count the tool's CPU
// alone. Forked before any thread exists; it ends with the benchmark.
struct SilentTerminalProcess {
    pid_t pid = -1;
    std::string port;
};

SilentTerminalProcess StartSilentTerminal() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        sim::Engine engine(std::make_unique<SilentTerminal>(), sim::EngineOptions{});
        std::string error;
        std::string line = engine.Start(&error) ? engine.PortPath() : std::string();
        line += '\n';
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        close(fds[1]);
        for (;;)
            pause();
    }
    close(fds[1]);
    SilentTerminalProcess child{pid, {}};
    char c = 0;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        child.port += c;
    close(fds[0]);
    return child;
}

void StopSilentTerminal(const SilentTerminalProcess& child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
}

Waiting MeasureWaiting(const std::string& silentPort, double seconds) {
    if (silentPort.empty()) {
        std::fprintf(stderr, "simulator: the silent terminal did not start\n");
        return {};
    }
    QuietHost host;
    PortTable ports;
    ports.Override(1, silentPort);
    Waiting w;
    {
        JobStation station(host, ports);
        DownloadJob job;
        job.portIndex = 0;
        job.appEnabled = true;
        job.appFiles[0] = "/nonexistent/never-read.bin";
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        station.Download(job, {});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        station.RequestStop();
        station.Wait();
        w.job = cpu / wall;
    }
    {
        JobStation station(host, ports);
        TerminalLink& link = station.Link();
        if (link.LinkOpen("COM1", 115200) != 1) return w;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            station.Context().stopRequested.store(1);
        });
        const std::vector<std::uint8_t> request = BuildFrame(0x04, std::vector<std::uint8_t>{1});
        std::vector<std::uint8_t> reply(18);
        const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        MonitorExchange(link, station.Context(), request, reply, 10, 65000);
        const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stopper.join();
        link.LinkClose();
        w.reply = cpu / wall;
    }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const SilentTerminalProcess silent = StartSilentTerminal();
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    constexpr int kRuns = 5;
    const Scenario scenarios[] = {
        {"115200 baud, 8 x (8201-byte request, 10-byte reply)", 115200, 8, 8201, 10, 0.995},
        {"115200 baud, 200 x (10-byte request, 10-byte reply)", 115200, 200, 10, 10, 0.90},
        {"9600 baud, 200 x (10-byte request, 10-byte reply)", 9600, 200, 10, 10, 0.98},
    };
    bool allMet = true;
    for (const auto& s : scenarios) {
        const std::vector<Share> shares = bench::BestOfRuns<Share>(
            s.label, kRuns,
            [&s](Share& share) {
                share = Run(s);
                return share.measured >= 0;
            },
            [](const Share& share) { return share.adjusted; });
        if (shares.empty()) {
            allMet = false;
            continue;
        }
        const Share& best = shares.front();
        const Share& median = shares[shares.size() / 2];
        const bool met = best.adjusted >= s.target;
        allMet = allMet && met;
        std::printf(
            "%s, of the wire floor over %d runs with the CPUs' stops taken out (as measured): "
            "best %.2f %% (%.2f %%, %.3f s stopped), median %.2f %% (%.2f %%), worst %.2f %% "
            "(%.2f %%) (target %.1f %%)%s\n",
            s.label, kRuns, best.adjusted * 100.0, best.measured * 100.0, best.stood,
            median.adjusted * 100.0, median.measured * 100.0, shares.back().adjusted * 100.0,
            shares.back().measured * 100.0, s.target * 100.0, met ? "" : "  BELOW TARGET");
        std::fflush(stdout);
    }

    constexpr double kWaitSeconds = 10;
    constexpr double kWaitTarget = 0.01;
    const Waiting w = MeasureWaiting(silent.port, kWaitSeconds);
    StopSilentTerminal(silent);
    const bool waitMet = w.job >= 0 && w.reply >= 0 && w.job < kWaitTarget && w.reply < kWaitTarget;
    allMet = allMet && waitMet;
    std::printf(
        "waiting %.0f s on a silent terminal, CPU seconds per second: a job's wake-up attempts "
        "%.4f (the tool's process), one 65 s reply wait %.4f (its thread) (target below %.2f)%s\n",
        kWaitSeconds, w.job, w.reply, kWaitTarget, waitMet ? "" : "  ABOVE TARGET");
    return check && !allMet ? 1 : 0;
}
