// The real serial port code on a pseudo-terminal, with the virtual terminal at the far end:
// termios settings, exclusive opening, waking on bytes, Stop, purge, rates, hang-up, trace.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/job_context.h"
#include "common/job_host.h"
#include "jobs/job_station.h"
#include "link/port_names.h"
#include "link/serial_link.h"
#include "link/terminal_link.h"
#include "link/wire_trace.h"
#include "sim/engine.h"
#include "sim/personalities.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::duration<double, std::milli>;
using std::chrono::steady_clock;

double MsSince(steady_clock::time_point t) {
    return Ms(steady_clock::now() - t).count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Bytes Pattern(std::size_t n, std::uint8_t seed = 0x30) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), seed);
    return b;
}

// The operator's side of the link: what it was told, from whichever thread.
class RecordingHost final : public JobHost {
  public:
    void SetStatus(const std::string& text) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(text);
    }
    void SetProgress(int) override {}
    void ShowMessage(const std::string&, const std::string& text, MessageIcon) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(text);
    }
    void DisableControls() override {}
    void EnableControls() override {}

    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::vector<std::string> messages_;
};

// One read the link above made of the port: how long it let the port wait, and what came.
struct PortRead {
    std::uint32_t waitMs;
    int result;
};

// A transport that counts the reads the link above it makes, to catch a receive that spins, and
// (on the reading thread) keeps each one in `log` when given.
class CountingTransport final : public Transport {
  public:
    explicit CountingTransport(std::atomic<int>& reads, std::vector<PortRead>* log = nullptr)
        : reads_(reads), log_(log) {}
    int Open(const std::string& device, std::uint32_t baud) override {
        return inner_.Open(device, baud);
    }
    void Close() override { inner_.Close(); }
    bool IsOpen() const override { return inner_.IsOpen(); }
    bool Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override {
        return inner_.Write(bytes, timeoutMs);
    }
    int Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override {
        ++reads_;
        const int result = inner_.Read(buf, waitMs);
        if (log_) log_->push_back({waitMs, result});
        return result;
    }
    void Purge(std::uint32_t flags) override { inner_.Purge(flags); }
    int LastError() const override { return inner_.LastError(); }

  private:
    SerialLink inner_;
    std::atomic<int>& reads_;
    std::vector<PortRead>* log_;
};

// The virtual terminal on its pseudo-terminal, echoing (or framing) at `terminalBaud`.
class Terminal {
  public:
    explicit Terminal(
        std::uint32_t terminalBaud,
        std::unique_ptr<sim::Personality> personality = std::make_unique<sim::EchoPersonality>(),
        std::string linkPath = {}) {
        sim::EngineOptions options;
        options.terminalBaud = terminalBaud;
        options.linkPath = std::move(linkPath);
        engine_ = std::make_unique<sim::Engine>(std::move(personality), options);
        std::string error;
        started_ = engine_->Start(&error);
        error_ = error;
    }

    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    sim::Engine& engine() { return *engine_; }
    const std::string& Path() const { return engine_->PortPath(); }

  private:
    std::unique_ptr<sim::Engine> engine_;
    bool started_ = false;
    std::string error_;
};

#define START_TERMINAL(name, ...) \
    Terminal name(__VA_ARGS__);   \
    ASSERT_TRUE(name.started()) << name.error()

// Waits until the terminal has written `n` bytes to the tool since its transcript was last
// cleared: they are then in the port's receive queue, however the machine stalled.
bool TerminalSent(const sim::Engine& engine, std::size_t n) {
    const auto end = steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto events = engine.Transcript();
        const auto sent = std::count_if(events.begin(), events.end(),
                                        [](const sim::WireEvent& e) { return e.direction == '<'; });
        if (static_cast<std::size_t>(sent) >= n) return true;
        if (steady_clock::now() > end) return false;
        SleepMs(2);
    }
}

// Reads until `n` bytes came or `limitMs` passed.
Bytes ReadFor(Transport& link, std::size_t n, int limitMs) {
    Bytes got;
    auto start = steady_clock::now();
    std::uint8_t buf[256];
    while (got.size() < n && MsSince(start) < limitMs) {
        int r = link.Read(std::span(buf, std::min(sizeof buf, n - got.size())), 20);
        if (r < 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// ---------------------------------------------------------------------------------------------
// SerialLink on its own

TEST(SerialLink, OpenMakesACookedLineRaw) {
    START_TERMINAL(terminal, 115200);
    // A second descriptor opened first (exclusive mode only refuses later opens) to spoil the
    // line the way a login tty or an earlier program leaves it, and to look at it afterwards.
    const int watcher = ::open(terminal.engine().SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(watcher, &cooked), 0);
    cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INLCR;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | CRTSCTS | CSTOPB;
    ASSERT_EQ(tcsetattr(watcher, TCSANOW, &cooked), 0);

    SerialLink link;
    ASSERT_EQ(link.Open(terminal.Path(), 115200), 0);
    termios now{};
    ASSERT_EQ(tcgetattr(watcher, &now), 0);
    ::close(watcher);
    EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
              static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INLCR), 0u);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B115200));

    // So every byte value comes back as it went, ^C, ^Q, ^S, CR and DEL among them.
    const Bytes sent = Pattern(256, 0);
    ASSERT_TRUE(link.Write(sent, 5000)) << link.LastError();
    EXPECT_EQ(ReadFor(link, sent.size(), 5000), sent);

    link.Close();
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Read(std::span<std::uint8_t>(), 0), -1);
    EXPECT_FALSE(link.Write(Pattern(1), 10));
}

TEST(SerialLink, ReadWaitsAtMostItsTime) {
    START_TERMINAL(terminal, 115200);
    SerialLink link;
    ASSERT_EQ(link.Open(terminal.Path(), 115200), 0);
    std::uint8_t buf[8];
    for (int waitMs : {0, 50, 200}) {
        SCOPED_TRACE(waitMs);
        auto start = steady_clock::now();
        EXPECT_EQ(link.Read(buf, static_cast<std::uint32_t>(waitMs)), 0);
        double took = MsSince(start);
        EXPECT_GE(took, waitMs - 1);  // poll() rounds to whole milliseconds
        // A loaded machine can return it late; this catches a read that does not stop waiting.
        EXPECT_LT(took, waitMs + 2000);
    }
}

TEST(SerialLink, OpenRefusesWhatIsNotAUsablePort) {
    START_TERMINAL(terminal, 9600);
    struct Case {
        const char* what;
        std::string device;
        std::uint32_t baud;
        int error;
    };
    const std::vector<Case> cases = {
        {"missing path", "/dev/dorvanes-no-such-port", 9600, ENOENT},
        {"empty name", "", 9600, ENOENT},
        {"not a tty", "/dev/null", 9600, ENOTTY},
        {"rate 0", terminal.Path(), 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SerialLink link;
        EXPECT_EQ(link.Open(c.device, c.baud), c.error);
        EXPECT_EQ(link.LastError(), c.error);
        EXPECT_FALSE(link.IsOpen());
    }
    // None of the refusals left the port locked.
    SerialLink link;
    EXPECT_EQ(link.Open(terminal.Path(), 9600), 0);
}

TEST(SerialLink, ASecondOpenOfOnePortIsRefused) {
    const fs::path alias =
        fs::temp_directory_path() / ("dorvanes-link-" + std::to_string(getpid()));
    START_TERMINAL(terminal, 9600, std::make_unique<sim::EchoPersonality>(), alias.string());
    const std::string pts = terminal.engine().SlavePath();
    ASSERT_NE(pts, alias.string());
    // Opened before the port is taken, to see the tty's exclusive mode from outside.
    const int watcher = ::open(pts.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    auto exclusive = [watcher] {
        int on = -1;
        return ioctl(watcher, TIOCGEXCL, &on) == 0 ? on : -1;
    };

    SerialLink first;
    ASSERT_EQ(first.Open(alias.string(), 9600), 0);
    EXPECT_EQ(exclusive(), 1);
    // Refused by the lock, whatever name reaches the device, and also for root (which
    // TIOCEXCL alone lets through).
    for (const std::string& path : {alias.string(), pts}) {
        SCOPED_TRACE(path);
        SerialLink second;
        EXPECT_EQ(second.Open(path, 9600), EBUSY);
        EXPECT_FALSE(second.IsOpen());
    }
    // Reopening the same object is not a second opener.
    EXPECT_EQ(first.Open(pts, 19200), 0);

    // The tty stays open elsewhere (the terminal's end, here the watcher too), so exclusive
    // mode would outlive the port and keep every later non-root open out.
    first.Close();
    EXPECT_EQ(exclusive(), 0);
    ::close(watcher);
    SerialLink again;
    EXPECT_EQ(again.Open(pts, 9600), 0) << "the lock outlived Close";
}

TEST(SerialLink, PurgeDiscardsWhatItIsAskedTo) {
    START_TERMINAL(terminal, 115200);
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::size_t kept;
    };
    const Bytes sent = Pattern(16);
    const std::vector<Case> cases = {
        {"receive queue", kPurgeRxClear, 0},
        {"both queues", kPurgeRxClear | kPurgeTxClear, 0},
        {"all four flags", kPurgeRxAbort | kPurgeTxAbort | kPurgeRxClear | kPurgeTxClear, 0},
        {"transmit queue only", kPurgeTxClear, sent.size()},
        {"abort flags only", kPurgeRxAbort | kPurgeTxAbort, sent.size()},
    };
    SerialLink link;
    ASSERT_EQ(link.Open(terminal.Path(), 115200), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.engine().ClearTranscript();
        ASSERT_TRUE(link.Write(sent, 1000));
        // The whole echo is in the receive queue before the purge.
        ASSERT_TRUE(TerminalSent(terminal.engine(), sent.size()));
        link.Purge(c.flags);
        EXPECT_EQ(ReadFor(link, sent.size(), c.kept == 0 ? 100 : 2000).size(), c.kept);
    }
}

TEST(SerialLink, RateSetOnOpenIsWhatTheLineRunsAt) {
    struct Case {
        std::uint32_t terminalBaud;
        std::uint32_t toolBaud;
        bool clean;
    };
    // 14400 and 28800 have no Bxxx constant; they must still be set exactly.
    const std::vector<Case> cases = {
        {9600, 9600, true},   {115200, 115200, true}, {14400, 14400, true},   {28800, 28800, true},
        {19200, 9600, false}, {9600, 14400, false},   {57600, 115200, false},
    };
    const Bytes sent = Pattern(32, 0x41);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.terminalBaud) + " / " + std::to_string(c.toolBaud));
        START_TERMINAL(terminal, c.terminalBaud);
        SerialLink link;
        // Opened first at another rate, then again: the second rate is the one in force.
        ASSERT_EQ(link.Open(terminal.Path(), c.toolBaud == 38400 ? 19200 : 38400), 0);
        ASSERT_EQ(link.Open(terminal.Path(), c.toolBaud), 0);
        ASSERT_TRUE(link.Write(sent, 2000));
        // A garbled echo is as long as a clean one.
        Bytes echo = ReadFor(link, sent.size(), 5000);
        // The terminal looks at the line's rate when bytes reach it, so it knows by now.
        EXPECT_EQ(terminal.engine().ToolBaud(), c.toolBaud);
        if (c.clean) {
            EXPECT_EQ(echo, sent);
        } else {
            EXPECT_NE(echo, sent);
        }
    }
}

TEST(SerialLink, HangUpIsAFailureNotAnEmptyRead) {
    START_TERMINAL(terminal, 115200);
    SerialLink link;
    ASSERT_EQ(link.Open(terminal.Path(), 115200), 0);
    std::uint8_t buf[16];

    // The line drops while a long read waits on it: the read ends then, not at its 5 s.
    auto start = steady_clock::now();
    std::thread dropper([&] {
        SleepMs(100);
        terminal.engine().HangUp();
    });
    const int n = link.Read(buf, 5000);
    const double took = MsSince(start);
    dropper.join();
    EXPECT_EQ(n, -1);
    EXPECT_NE(link.LastError(), 0);
    EXPECT_GE(took, 99);
    EXPECT_LT(took, 4000);

    // And stays failed at once, for any wait, rather than reporting "nothing yet".
    for (std::uint32_t waitMs : {0u, 5000u}) {
        start = steady_clock::now();
        EXPECT_EQ(link.Read(buf, waitMs), -1);
        EXPECT_LT(MsSince(start), 2500);
    }
    EXPECT_FALSE(link.Write(Pattern(4), 500));
    EXPECT_NE(link.LastError(), 0);
}

// ---------------------------------------------------------------------------------------------
// TerminalLink over the real SerialLink

struct LinkOnTerminal {
    explicit LinkOnTerminal(const std::string& device, std::unique_ptr<Transport> serial = nullptr)
        : station(host, JobStationOptions{Ports(device), nullptr, std::move(serial), {}}),
          context(station.Context()),
          link(station.Link()) {}

    static PortTable Ports(const std::string& device) {
        PortTable ports;
        ports.Override(3, device);
        return ports;
    }

    RecordingHost host;
    JobStation station;
    JobContext& context;
    TerminalLink& link;
};

TEST(TerminalLinkOnSerial, ReceiveReturnsWhatCameAtTheTimeout) {
    START_TERMINAL(terminal, 115200);
    LinkOnTerminal rig(terminal.Path());
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);

    const Bytes sent = Pattern(10);
    ASSERT_EQ(rig.link.LinkSend(sent), 1);
    Bytes buf(16);
    auto start = steady_clock::now();
    EXPECT_EQ(rig.link.LinkReceive(buf, 300), 10u);
    const double took = MsSince(start);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buf.begin()));
    EXPECT_GE(took, 299);
    EXPECT_LT(took, 300 + 2000);  // a loaded machine's lateness, not a wait for more bytes
    EXPECT_TRUE(rig.host.Messages().empty());
}

// The reply is due `stall` ms after the request. The port wakes when it arrives: a read given
// 10 s returns with it, long before. The link waits on the port in slices of 10 ms and no more,
// each a read that can wake, never a sleep (how soon within a slice it returns is timed on a
// virtual clock in the unit tests; a loaded machine could make any real-time bound here fail).
TEST(TerminalLinkOnSerial, ReceiveWakesAsSoonAsTheReplyArrives) {
    START_TERMINAL(terminal, 115200);
    constexpr int kStallMs = 42;
    {
        SerialLink port;
        ASSERT_EQ(port.Open(terminal.Path(), 115200), 0);
        terminal.engine().Stall(kStallMs);
        const auto sent = steady_clock::now();
        ASSERT_TRUE(port.Write(Pattern(1, 0x4F), 1000));
        std::uint8_t reply = 0;
        ASSERT_EQ(port.Read(std::span(&reply, 1), 10000), 1);
        EXPECT_EQ(reply, 0x4F);
        EXPECT_GE(MsSince(sent), kStallMs - 1);
        EXPECT_LT(MsSince(sent), 5000) << "the read waited out its time";
    }

    std::atomic<int> reads{0};
    std::vector<PortRead> log;
    LinkOnTerminal rig(terminal.Path(), std::make_unique<CountingTransport>(reads, &log));
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        log.clear();
        terminal.engine().Stall(kStallMs);
        const Bytes ping{static_cast<std::uint8_t>(0x50 + i)};
        auto sent = steady_clock::now();
        ASSERT_EQ(rig.link.LinkSend(ping), 1);
        std::uint8_t reply = 0;
        ASSERT_EQ(rig.link.LinkReceive(std::span(&reply, 1), 5000), 1u);
        EXPECT_EQ(reply, ping[0]);
        EXPECT_GE(MsSince(sent), kStallMs - 1);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().result, 1) << "the reply came out of a read that waited for it";
        for (const PortRead& r : log) {
            EXPECT_GT(r.waitMs, 0u);
            EXPECT_LE(r.waitMs, 10u);
        }
    }
}

TEST(TerminalLinkOnSerial, StopEndsALongReceiveWithinASlice) {
    START_TERMINAL(terminal, 115200);
    std::atomic<int> reads{0};
    std::vector<PortRead> log;
    LinkOnTerminal rig(terminal.Path(), std::make_unique<CountingTransport>(reads, &log));
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);

    auto start = steady_clock::now();
    std::atomic<bool> stopped{false};
    steady_clock::time_point stoppedAt;
    std::thread stopper([&] {
        SleepMs(150);
        stoppedAt = steady_clock::now();
        stopped = true;
        rig.context.stopRequested = 1;
    });
    Bytes buf(8);
    const std::uint32_t n = rig.link.LinkReceive(buf, 10000);
    auto returned = steady_clock::now();
    const bool afterStop = stopped;
    stopper.join();
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(afterStop) << "the receive ended before the stop";
    EXPECT_GE(Ms(returned - start).count(), 149);
    // The stop is looked at between slices of the port's reads, each of 10 ms at most; the
    // bound on the clock is only for a receive that went on to its 10 s.
    EXPECT_LT(Ms(returned - stoppedAt).count(), 5000) << "the stop flag waited too long";
    ASSERT_FALSE(log.empty());
    for (const PortRead& r : log)
        EXPECT_LE(r.waitMs, 10u);
}

TEST(TerminalLinkOnSerial, PurgeDropsBytesTheTerminalSentBefore) {
    START_TERMINAL(terminal, 115200);
    LinkOnTerminal rig(terminal.Path());
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);

    terminal.engine().ClearTranscript();
    ASSERT_EQ(rig.link.LinkSend(Pattern(20)), 1);
    ASSERT_TRUE(TerminalSent(terminal.engine(), 20));
    rig.link.LinkPurge(kPurgeRxClear);
    const Bytes fresh = Pattern(4, 0xA0);
    ASSERT_EQ(rig.link.LinkSend(fresh), 1);
    Bytes buf(4);
    EXPECT_EQ(rig.link.LinkReceive(buf, 2000), 4u);
    EXPECT_EQ(buf, fresh);
}

TEST(TerminalLinkOnSerial, HangUpEndsTheReceiveOnceWithoutSpinning) {
    START_TERMINAL(terminal, 115200);
    std::atomic<int> reads{0};
    LinkOnTerminal rig(terminal.Path(), std::make_unique<CountingTransport>(reads));
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);

    Bytes buf(8);
    auto start = steady_clock::now();
    std::thread dropper([&] {
        SleepMs(100);
        terminal.engine().HangUp();
    });
    EXPECT_EQ(rig.link.LinkReceive(buf, 5000), 0u);
    const double took = MsSince(start);
    dropper.join();
    EXPECT_GE(took, 99);
    EXPECT_LT(took, 4000) << "the receive ran to its time";
    // About one read per 10 ms slice before the hang-up, then one that fails: not thousands. A
    // stalled machine makes the wait longer and the slices as many more.
    EXPECT_LT(reads.load(), took / 5 + 10);

    // A later receive on the dead line gives nothing at once and says nothing more.
    start = steady_clock::now();
    EXPECT_EQ(rig.link.LinkReceive(buf, 5000), 0u);
    EXPECT_LT(MsSince(start), 2500);
    const auto messages = rig.host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Failed to receive data[Error Code=", 0), 0u) << messages[0];
}

TEST(TerminalLinkOnSerial, MissingAndBusyPortsAreReportedAsSuch) {
    START_TERMINAL(terminal, 9600);
    SerialLink holder;
    ASSERT_EQ(holder.Open(terminal.Path(), 9600), 0);

    PortTable ports;
    ports.Override(1, "/dev/dorvanes-no-such-port");
    ports.Override(2, terminal.Path());
    RecordingHost host;
    JobStation station(host, ports);
    TerminalLink& link = station.Link();
    EXPECT_EQ(link.LinkOpen("COM1", 9600), 0);
    EXPECT_EQ(link.LinkOpen("COM2", 9600), 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(host.Messages(),
              (std::vector<std::string>{
                  "Machine does not install\"COM1\".  Please select other communication port!",
                  "Open serial port[COM2] failed !"}));
}

// ---------------------------------------------------------------------------------------------
// The wire trace

class TraceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (fs::temp_directory_path() /
                 ("dorvanes-trace-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt"))
                    .string();
    }
    void TearDown() override { fs::remove(path_); }

    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string path_;
};

const std::regex kChunkLine(R"(^(\d+\.\d{3}) ([<>]) ([0-9A-F]{2}(?: [0-9A-F]{2})*)$)");

Bytes HexBytes(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(TraceFile, RecordsEveryChunkOfARealExchange) {
    START_TERMINAL(terminal, 115200);
    LinkOnTerminal rig(terminal.Path());
    WireTrace trace(path_);
    ASSERT_TRUE(trace.ok());
    rig.link.SetTrace(&trace);
    ASSERT_EQ(rig.link.LinkOpen("COM3", 115200), 1);

    const Bytes sent{0x02, 0x0A, 0x00, 0x01, 0xFF, 0xF4};
    ASSERT_EQ(rig.link.LinkSend(sent), 1);
    Bytes buf(sent.size());
    ASSERT_EQ(rig.link.LinkReceive(buf, 2000), sent.size());
    rig.link.LinkClose();

    // Read while the trace is still open: every line must already be on disk.
    Bytes out;
    Bytes in;
    double lastMs = 0;
    int notes = 0;
    for (const auto& line : Lines()) {
        SCOPED_TRACE(line);
        if (line.rfind("# ", 0) == 0) {
            ++notes;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kChunkLine));
        const double ms = std::stod(m[1]);
        EXPECT_GE(ms, lastMs);
        lastMs = ms;
        Bytes chunk = HexBytes(m[3]);
        Bytes& side = m[2] == ">" ? out : in;
        side.insert(side.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(out, sent);
    EXPECT_EQ(in, sent);
    EXPECT_GE(notes, 1);  // the opening, at least
}

TEST_F(TraceFile, LinesFromManyThreadsStayWhole) {
    {
        WireTrace trace(path_);
        ASSERT_TRUE(trace.ok());
        trace.Note("two lines\nbecome one");
        trace.Sent(Bytes{});  // nothing crossed the line: nothing to record
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&trace, t] {
                const Bytes chunk = Pattern(40, static_cast<std::uint8_t>(t * 50));
                for (int i = 0; i < 200; ++i)
                    (t % 2 ? trace.Received(chunk) : trace.Sent(chunk));
            });
        }
        for (auto& w : writers)
            w.join();
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u + 4 * 200);
    EXPECT_EQ(lines[0], "# two lines become one");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kChunkLine)) << lines[i];
        EXPECT_EQ(HexBytes(m[3]).size(), 40u);
    }
}

TEST(WireTrace, AFileThatCannotBeCreatedIsReportedAndHarmless) {
    WireTrace trace("/nonexistent-dir/trace.txt");
    EXPECT_FALSE(trace.ok());
    trace.Sent(Pattern(3));
    trace.Note("ignored");
}

}  // namespace
}  // namespace dorvanes
