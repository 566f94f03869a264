// The virtual terminal's engine seen from the tool's end of the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine.h"
#include "sim/personalities.h"
#include "support/tool_port.h"

namespace dorvanes::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Wire time of n bytes at `baud`: start bit, eight data bits, stop bit.
double WireSeconds(std::size_t n, std::uint32_t baud) {
    return static_cast<double>(n) * 10.0 / baud;
}

// The tool's end, opened and set up the way the serial link does.
class ToolPort : public test::ToolPort {
  public:
    ToolPort(const std::string& path, std::uint32_t baud) : test::ToolPort(path, baud, O_NONBLOCK) {
        tcflush(fd(), TCIOFLUSH);
    }
    // Opens without touching the line settings, to see what the tty kept.
    explicit ToolPort(const std::string& path)
        : test::ToolPort(path, test::KeepLineSettings{}, O_NONBLOCK) {}

    // Everything that arrives until the line has been quiet for `quietMs`; for checking that
    // nothing (more) comes.
    Bytes ReadUntilQuiet(int quietMs) {
        Bytes got;
        pollfd pfd{fd(), POLLIN, 0};
        while (poll(&pfd, 1, quietMs) == 1) {
            std::uint8_t buffer[256];
            const ssize_t n = ::read(fd(), buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
};

// A personality made of a function, that also keeps what it was given.
class ScriptPersonality final : public Personality {
  public:
    using Script = std::function<void(std::uint8_t, Wire&)>;
    explicit ScriptPersonality(Script script) : script_(std::move(script)) {}

    void OnByte(std::uint8_t byte, Wire& wire) override {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(byte);
        }
        script_(byte, wire);
    }
    void OnLineChange(Wire&) override { ++lineChanges_; }

    Bytes Received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int LineChanges() const { return lineChanges_; }

  private:
    Script script_;
    mutable std::mutex mutex_;
    Bytes received_;
    std::atomic<int> lineChanges_{0};
};

void Echo(std::uint8_t byte, Wire& wire) {
    wire.Send(std::span(&byte, 1));
}

// An engine started around a personality, with the personality still at hand.
struct Rig {
    Rig(std::unique_ptr<Personality> p, EngineOptions options)
        : personality(p.get()), engine(std::move(p), std::move(options)) {
        std::string error;
        started = engine.Start(&error);
        EXPECT_TRUE(started) << error;
    }
    Personality* personality;
    Engine engine;
    bool started = false;
};

EngineOptions Unpaced(std::uint32_t baud = 9600) {
    EngineOptions options;
    options.terminalBaud = baud;
    options.pace = false;
    return options;
}

EngineOptions Paced(std::uint32_t baud) {
    EngineOptions options;
    options.terminalBaud = baud;
    return options;
}

TEST(SimEngine, EchoesEveryByteBack) {
    Rig rig(std::make_unique<EchoPersonality>(), Unpaced());
    ToolPort tool(rig.engine.PortPath(), 9600);
    const Bytes sent{'h', 'e', 'l', 'l', 'o', 0x00, 0xFF};
    tool.Send(sent);
    EXPECT_EQ(tool.Receive(sent.size(), 2000), sent);

    const std::vector<WireEvent> transcript = rig.engine.Transcript();
    ASSERT_EQ(transcript.size(), 2 * sent.size());
    std::size_t in = 0;
    std::size_t out = 0;
    for (const WireEvent& e : transcript) {
        EXPECT_FALSE(e.garbled);
        if (e.direction == '>') {
            EXPECT_EQ(e.byte, sent[in++]);
        } else {
            EXPECT_EQ(e.direction, '<');
            // A byte cannot be echoed before it arrived.
            EXPECT_LT(out, in);
            EXPECT_EQ(e.byte, sent[out++]);
        }
    }
    rig.engine.ClearTranscript();
    EXPECT_TRUE(rig.engine.Transcript().empty());
}

struct FrameCase {
    const char* name;
    Bytes request;
    Bytes reply;
};

TEST(FramePersonality, AnswersOnlyWholeFramesWithTheRightCheck) {
    const Bytes good{0x02, 0x10, 0x00, 0x02, 0xAA, 0xBB, 0x03};
    const Bytes goodReply{0x02, 0x10, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0x02};
    const Bytes badCheck{0x02, 0x10, 0x00, 0x02, 0xAA, 0xBB, 0x04};
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const FrameCase cases[] = {
        {"good frame", good, goodReply},
        {"noise before the STX", join({0xFF, 0x55, 0x00}, good), goodReply},
        {"wrong check byte", badCheck, {}},
        {"a good frame after a bad one", join(badCheck, good), goodReply},
        {"no data", {0x02, 0x20, 0x00, 0x00, 0x20}, {0x02, 0x20, 0x00, 0x01, 0x00, 0x21}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(std::make_unique<FramePersonality>(), Unpaced());
        ToolPort tool(rig.engine.PortPath(), 9600);
        tool.Send(c.request);
        EXPECT_EQ(tool.Receive(c.reply.size(), 2000), c.reply);
        EXPECT_EQ(tool.ReadUntilQuiet(100), Bytes{});
    }
}

TEST(FramePersonality, HandsCommandAndDataToTheHandler) {
    std::uint8_t seenCommand = 0;
    Bytes seenData;
    auto handler = [&](std::uint8_t command, std::span<const std::uint8_t> data) {
        seenCommand = command;
        seenData.assign(data.begin(), data.end());
        return Bytes{0x07, 0x01};
    };
    Rig rig(std::make_unique<FramePersonality>(handler), Unpaced());
    ToolPort tool(rig.engine.PortPath(), 9600);
    tool.Send({0x02, 0x31, 0x00, 0x01, 0x5A, 0x31 ^ 0x01 ^ 0x5A});
    EXPECT_EQ(tool.Receive(7, 2000),
              (Bytes{0x02, 0x31, 0x00, 0x02, 0x07, 0x01, 0x31 ^ 0x02 ^ 0x07 ^ 0x01}));
    rig.engine.Stop();  // the handler ran on the engine thread
    EXPECT_EQ(seenCommand, 0x31);
    EXPECT_EQ(seenData, Bytes{0x5A});
}

class SimPacing : public testing::TestWithParam<std::uint32_t> {};

// The terminal answers a whole block at once. On the line's clock (the transcript) every byte
// takes its wire time both ways. The tool, on its own clock, never has a byte sooner than the
// line could carry it; a loaded machine can only make bytes late, so its upper bound is there
// only to catch a line that crawls.
TEST_P(SimPacing, BytesTakeTheirWireTimeBothWays) {
    const std::uint32_t baud = GetParam();
    const std::size_t n = std::max<std::size_t>(20, baud / 200);  // about 50 ms each way
    auto block = std::make_shared<Bytes>();
    auto script = [block, n](std::uint8_t byte, Wire& wire) {
        block->push_back(byte);
        if (block->size() < n) return;
        wire.Send(*block);
        block->clear();
    };
    Rig rig(std::make_unique<ScriptPersonality>(script), Paced(baud));
    ToolPort tool(rig.engine.PortPath(), baud);

    Bytes sent(n);
    for (std::size_t i = 0; i < n; ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7);
    // In: n bytes arrive, then the first reply byte takes its own byte time.
    const double inWire = WireSeconds(n + 1, baud);
    const double outWire = WireSeconds(n - 1, baud);
    std::vector<Clock::time_point> times;
    const auto start = Clock::now();
    tool.Send(sent);
    ASSERT_EQ(tool.Receive(n, 10000, &times), sent);
    EXPECT_GE(Seconds(times.front() - start), 0.95 * inWire);
    // Out: the reply follows at wire speed, not in a burst.
    const double all = Seconds(times.back() - start);
    EXPECT_GE(all, 0.95 * (inWire + outWire));
    EXPECT_LT(all, 5 * (inWire + outWire) + 2.0);

    // Stamps are whole microseconds, so a byte time is this or one more.
    const std::uint64_t byteUs = 10'000'000 / baud;
    const std::vector<WireEvent> events = rig.engine.Transcript();
    ASSERT_EQ(events.size(), 2 * n);
    for (std::size_t i = 1; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].direction, i < n ? '>' : '<');
        const std::uint64_t gap = events[i].timeUs - events[i - 1].timeUs;
        // A byte read late arrives late; none arrives or leaves sooner than a byte time.
        EXPECT_GE(gap, byteUs);
        if (i > n) {
            EXPECT_LE(gap, byteUs + 1) << "the reply leaves byte after byte";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SimPacing, testing::Values(9600u, 115200u));

TEST(SimEngine, MismatchedRatesGarbleBothWaysUntilTheyAgree) {
    auto owned = std::make_unique<ScriptPersonality>(Echo);
    ScriptPersonality& terminal = *owned;
    Rig rig(std::move(owned), Unpaced(9600));
    ToolPort tool(rig.engine.PortPath(), 19200);

    tool.Send({'A'});
    const Bytes back = tool.Receive(1, 2000);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0], 'A');
    ASSERT_EQ(terminal.Received().size(), 1u);
    EXPECT_NE(terminal.Received()[0], 'A');
    EXPECT_EQ(rig.engine.ToolBaud(), 19200u);
    std::vector<WireEvent> transcript = rig.engine.Transcript();
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_TRUE(transcript[0].garbled);
    EXPECT_TRUE(transcript[1].garbled);

    const int changes = terminal.LineChanges();
    tool.SetRate(9600);
    rig.engine.ClearTranscript();
    tool.Send({'A'});
    EXPECT_EQ(tool.Receive(1, 2000), Bytes{'A'});
    EXPECT_EQ(terminal.Received().back(), 'A');
    EXPECT_GT(terminal.LineChanges(), changes);
    transcript = rig.engine.Transcript();
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_FALSE(transcript[0].garbled);
    EXPECT_FALSE(transcript[1].garbled);
}

TEST(SimEngine, TerminalRateSwitchWaitsForQueuedBytes) {
    auto script = [](std::uint8_t byte, Wire& wire) {
        if (byte != 'S') return Echo(byte, wire);
        const Bytes ok{'O', 'K'};
        wire.Send(ok);
        wire.SetBaud(115200);
    };
    Rig rig(std::make_unique<ScriptPersonality>(script), Paced(9600));
    ToolPort tool(rig.engine.PortPath(), 9600);

    tool.Send({'S'});
    // Switched at once, the reply would go out at the new rate and arrive scrambled.
    EXPECT_EQ(tool.Receive(2, 2000), (Bytes{'O', 'K'}));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rig.engine.TerminalBaud() != 115200 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rig.engine.TerminalBaud(), 115200u);

    tool.SetRate(115200);
    tool.Send({'x'});
    EXPECT_EQ(tool.Receive(1, 2000), Bytes{'x'});
}

struct FaultCase {
    const char* name;
    std::function<void(Engine&)> inject;
    Bytes reply;
};

TEST(SimEngine, EachFaultSpoilsOnlyTheNextReply) {
    const Bytes clean{'a', 'b', 'c', 'd', 'e', 'f'};
    const FaultCase cases[] = {
        {"noise before",
         [](Engine& e) {
             e.InjectNoise({0xFF, 0x00});
         },
         {0xFF, 0x00, 'a', 'b', 'c', 'd', 'e', 'f'}},
        {"flipped bit", [](Engine& e) { e.FlipBit(2, 0); }, {'a', 'b', 'c' ^ 1, 'd', 'e', 'f'}},
        {"flipped top bit",
         [](Engine& e) { e.FlipBit(5, 7); },
         {'a', 'b', 'c', 'd', 'e', 'f' ^ 0x80}},
        {"dropped", [](Engine& e) { e.DropByte(0); }, {'b', 'c', 'd', 'e', 'f'}},
        {"duplicated", [](Engine& e) { e.DuplicateByte(5); }, {'a', 'b', 'c', 'd', 'e', 'f', 'f'}},
        {"index past the reply", [](Engine& e) { e.DropByte(6); }, clean},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = [clean](std::uint8_t, Wire& wire) { wire.Send(clean); };
        Rig rig(std::make_unique<ScriptPersonality>(script), Unpaced());
        ToolPort tool(rig.engine.PortPath(), 9600);
        c.inject(rig.engine);
        tool.Send({'?'});
        EXPECT_EQ(tool.Receive(c.reply.size(), 2000), c.reply);
        EXPECT_EQ(tool.ReadUntilQuiet(50), Bytes{});
        tool.Send({'?'});
        EXPECT_EQ(tool.Receive(clean.size(), 2000), clean);
    }
}

TEST(SimEngine, StallDelaysTheReplyByTheAskedTime) {
    const Bytes reply{'a', 'b', 'c'};
    auto script = [reply](std::uint8_t, Wire& wire) { wire.Send(reply); };
    Rig rig(std::make_unique<ScriptPersonality>(script), Paced(115200));
    ToolPort tool(rig.engine.PortPath(), 115200);

    // How long the tool waited for the reply, and how long it stood on the line's clock.
    auto exchange = [&](double* toolSeconds, std::uint64_t* lineUs) {
        rig.engine.ClearTranscript();
        std::vector<Clock::time_point> times;
        const auto start = Clock::now();
        tool.Send({'?'});
        ASSERT_EQ(tool.Receive(reply.size(), 5000, &times), reply);
        *toolSeconds = Seconds(times.front() - start);
        const std::vector<WireEvent> events = rig.engine.Transcript();
        ASSERT_EQ(events.size(), 1 + reply.size());
        *lineUs = events[1].timeUs - events[0].timeUs;
    };
    const std::uint64_t byteUs = 10'000'000 / 115200;
    constexpr std::uint64_t kStallUs = 250'000;
    rig.engine.Stall(static_cast<std::uint32_t>(kStallUs / 1000));
    double waited = 0;
    std::uint64_t stood = 0;
    ASSERT_NO_FATAL_FAILURE(exchange(&waited, &stood));
    EXPECT_GE(stood, kStallUs + byteUs);
    EXPECT_LE(stood, kStallUs + byteUs + 1);
    // However busy the machine, the tool never has the reply sooner.
    EXPECT_GE(waited, kStallUs / 1e6);

    ASSERT_NO_FATAL_FAILURE(exchange(&waited, &stood));
    EXPECT_LE(stood, byteUs + 1) << "a stall applies once only";
}

// The line keeps its own time while the engine's thread is held up (here inside a personality,
// on a virtual machine by its host): a terminal's UART does not stop when a simulator does.
TEST(SimEngine, AHeldUpEngineThreadDoesNotStopTheLine) {
    const Bytes reply = [] {
        Bytes b(200);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<std::uint8_t>(i);
        return b;
    }();
    auto script = [reply](std::uint8_t byte, Wire& wire) {
        if (byte == 'A') wire.Send(reply);
        if (byte == 'B') std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    Rig rig(std::make_unique<ScriptPersonality>(script), Paced(115200));
    ToolPort tool(rig.engine.PortPath(), 115200);
    std::vector<Clock::time_point> times;
    const auto start = Clock::now();
    tool.Send({'A'});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    tool.Send({'B'});
    ASSERT_EQ(tool.Receive(reply.size(), 2000, &times), reply);
    // Nothing reaches the tool before the line could have carried it.
    EXPECT_GE(Seconds(times.back() - start), 0.95 * WireSeconds(reply.size() + 1, 115200));

    std::vector<std::uint64_t> out;
    std::uint64_t previous = 0;
    for (const WireEvent& e : rig.engine.Transcript()) {
        EXPECT_GE(e.timeUs, previous) << "the transcript is in line order";
        previous = e.timeUs;
        if (e.direction == '<') out.push_back(e.timeUs);
    }
    ASSERT_EQ(out.size(), reply.size());
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_LE(out[i] - out[i - 1], 88u) << "byte " << i << " of the reply";
}

// A personality that times something from a byte (a busy erase, a key press) must agree with
// its replies, which leave from the byte's arrival; a held-up thread must not stretch it.
TEST(SimEngine, APersonalitysNowIsWhenTheByteArrived) {
    auto seen = std::make_shared<std::vector<std::uint64_t>>();
    auto script = [seen](std::uint8_t byte, Wire& wire) {
        seen->push_back(wire.NowUs());
        if (byte == 'A') std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    Rig rig(std::make_unique<ScriptPersonality>(script), Paced(115200));
    ToolPort tool(rig.engine.PortPath(), 115200);
    tool.Send({'A', 'B'});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rig.engine.Transcript().size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto events = rig.engine.Transcript();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0], events[0].timeUs);
    EXPECT_EQ((*seen)[1], events[1].timeUs);
    EXPECT_LT((*seen)[1] - (*seen)[0], 1000u) << "B came one byte after A, not after the wait";
}

// Unpaced, bytes take no time but holds and stalls still do, and the transcript keeps the
// line's clock: a reply the held-up thread wrote late is stamped when the terminal sent it.
TEST(SimEngine, UnpacedTheTranscriptKeepsTheLinesClockThroughAHeldUpThread) {
    auto now = std::make_shared<std::uint64_t>(0);
    auto script = [now](std::uint8_t, Wire& wire) {
        *now = wire.NowUs();
        const Bytes first{'x'};
        const Bytes second{'y'};
        wire.Send(first);
        wire.Hold(20'000);
        wire.Send(second);
        // Held up past both departures: each goes out late, and keeps its time on the line.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    Rig rig(std::make_unique<ScriptPersonality>(script), Unpaced());
    ToolPort tool(rig.engine.PortPath(), 9600);
    tool.Send({'A'});
    ASSERT_EQ(tool.Receive(2, 5000), (Bytes{'x', 'y'}));
    const std::vector<WireEvent> events = rig.engine.Transcript();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].direction, '>');
    EXPECT_EQ(events[0].timeUs, *now);
    EXPECT_EQ(events[1].timeUs, events[0].timeUs) << "x left as A arrived";
    EXPECT_EQ(events[2].timeUs, events[0].timeUs + 20'000) << "y left the hold after";
}

TEST(SimEngine, HangUpIsSeenByTheToolAtOnce) {
    Rig rig(std::make_unique<EchoPersonality>(), Unpaced());
    ToolPort tool(rig.engine.PortPath(), 9600);
    tool.Send({'a'});
    ASSERT_EQ(tool.Receive(1, 2000), Bytes{'a'});

    // HangUp waits only for the engine's thread to drop the line: never on the tool or a
    // timeout.
    const auto start = Clock::now();
    rig.engine.HangUp();
    EXPECT_LT(Seconds(Clock::now() - start), 2.0);
    // The line is already down when HangUp returns: no waiting.
    pollfd pfd{tool.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 0), 1);
    std::uint8_t byte = 0;
    const bool eio = ::read(tool.fd(), &byte, 1) < 0 && errno == EIO;
    EXPECT_TRUE((pfd.revents & POLLHUP) != 0 || eio) << "revents " << pfd.revents;
    EXPECT_EQ(::write(tool.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    rig.engine.HangUp();  // a second hang-up has nothing left to close
}

TEST(SimEngine, ToolCanCloseAndReopenThePort) {
    Rig rig(std::make_unique<EchoPersonality>(), Unpaced(19200));
    {
        ToolPort tool(rig.engine.PortPath(), 19200);
        tool.Send({'1'});
        EXPECT_EQ(tool.Receive(1, 2000), Bytes{'1'});
    }
    // The engine holds the slave open, so the tty keeps the tool's settings in between.
    ToolPort again(rig.engine.PortPath());
    termios tio{};
    ASSERT_EQ(tcgetattr(again.fd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_EQ(rig.engine.ToolBaud(), 19200u);
    again.Send({'2'});
    EXPECT_EQ(again.Receive(1, 2000), Bytes{'2'});
}

TEST(SimEngine, StopHangsUpAndStartServesAgain) {
    Rig rig(std::make_unique<EchoPersonality>(), Unpaced());
    ToolPort before(rig.engine.PortPath(), 9600);
    rig.engine.Stop();
    pollfd pfd{before.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_NE(pfd.revents & POLLHUP, 0);

    ASSERT_TRUE(rig.engine.Start());
    ToolPort after(rig.engine.PortPath(), 9600);
    after.Send({'r'});
    EXPECT_EQ(after.Receive(1, 2000), Bytes{'r'});
}

class SimLink : public testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/dorvanes-sim-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        link_ = dir_ + "/ttyTERM";
    }
    void TearDown() override {
        ::unlink(link_.c_str());
        ::rmdir(dir_.c_str());
    }
    EngineOptions WithLink() const {
        EngineOptions options = Unpaced();
        options.linkPath = link_;
        return options;
    }
    bool Exists() const {
        struct stat st {};
        return lstat(link_.c_str(), &st) == 0;
    }
    std::string dir_;
    std::string link_;
};

TEST_F(SimLink, ReplacesAStaleLinkAndRemovesItOnStop) {
    ASSERT_EQ(symlink("/dev/pts/no-such", link_.c_str()), 0);
    Rig rig(std::make_unique<EchoPersonality>(), WithLink());
    EXPECT_EQ(rig.engine.PortPath(), link_);
    char target[256] = {};
    ASSERT_GT(readlink(link_.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), rig.engine.SlavePath());
    {
        ToolPort tool(link_, 9600);
        tool.Send({'z'});
        EXPECT_EQ(tool.Receive(1, 2000), Bytes{'z'});
    }
    rig.engine.Stop();
    EXPECT_FALSE(Exists());
}

TEST_F(SimLink, DestructionRemovesTheLink) {
    {
        Rig rig(std::make_unique<EchoPersonality>(), WithLink());
        EXPECT_TRUE(Exists());
    }
    EXPECT_FALSE(Exists());
}

TEST_F(SimLink, RefusesToOverwriteAFile) {
    const int fd = ::open(link_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Engine engine(std::make_unique<EchoPersonality>(), WithLink());
    std::string error;
    EXPECT_FALSE(engine.Start(&error));
    EXPECT_NE(error.find(link_), std::string::npos) << error;
    struct stat st {};
    ASSERT_EQ(lstat(link_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace dorvanes::sim
