// The terminal's side of the Q14-S1 and Q23 bootstrap (boot ROM, BIOS, relay loader, DLPGM),
// driven from the tool's end of a real pseudo-terminal the way the download tool drives it,
// changing its own rate where the tool reopens the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "formats/des.h"
#include "formats/provisioning.h"
#include "formats/srecord.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "support/tool_port.h"

namespace dorvanes::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kFast = 115200;
constexpr std::uint32_t kPowerUpMs = 150;
// How long an answer that must come may take: room for a machine that stalls the test or the
// terminal's thread. Only a test that fails waits this long.
constexpr int kLateMs = 5000;

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The program bytes of a build, as the tool converts them: the image without its 8 address
// characters.
Bytes Program(DlpgmBuild build) {
    Bytes image;
    std::size_t consumed = 0;
    EXPECT_EQ(SRecordsToImage(EmbeddedDlpgmText(build), image, consumed), 0);
    if (image.size() < 8) return {};
    return Bytes(image.begin() + 8, image.end());
}

// The hexadecimal records the tool loads a program with: 200 bytes each from 0x300000, the last
// one the rest.
std::vector<std::string> HexRecords(const Bytes& program) {
    std::vector<std::string> records;
    for (std::size_t at = 0; at < program.size(); at += 200) {
        const std::size_t n = std::min<std::size_t>(200, program.size() - at);
        char head[11];
        std::snprintf(head, sizeof head, "%08X%02X", static_cast<unsigned>(0x300000 + at),
                      static_cast<unsigned>(n));
        std::string record = head;
        for (std::size_t i = 0; i < n; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", program[at + i]);
            record += digits;
        }
        records.push_back(record);
    }
    return records;
}

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The relay loader's lines, each with its line feed.
std::vector<std::string> RelayLines() {
    std::vector<std::string> lines;
    const std::string_view text = EmbeddedRelayLoaderText();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// A boot personality on the engine at 19200, with the tool's end open raw at 19200. `onStep`
// runs as the personality's beforeReply, with the engine at hand.
class Rig {
  public:
    Rig(BootOptions options, bool pace)
        : boot_(Wrap(std::move(options))),
          engine(std::unique_ptr<Personality>(boot_), EngineOptions{kBootBaud, pace, {}}) {
        std::string error;
        EXPECT_TRUE(engine.Start(&error)) << error;
        port_ = std::make_unique<test::ToolPort>(engine.PortPath(), kBootBaud);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    BootSnapshot Snap() const { return boot_->Snapshot(); }
    int fd() const { return port_->fd(); }

    void Send(std::string_view text) {
        port_->SendText(text);
        sent_ += text.size();
    }
    void Send(const Bytes& bytes) { Send(std::string_view(Text(bytes))); }

    // Up to n characters, waiting at most timeoutMs for all of them.
    std::string Receive(std::size_t n, int timeoutMs) { return Text(port_->Receive(n, timeoutMs)); }
    std::string Exchange(std::string_view text, std::size_t expected, int timeoutMs = 1000) {
        Send(text);
        return Receive(expected, timeoutMs);
    }
    // The answer of `expected` characters however late it comes, then whatever follows it
    // within `quietMs`: for an answer that must be all there is.
    std::string ExchangeThenQuiet(std::string_view text, std::size_t expected, int quietMs) {
        Send(text);
        const std::string got = Receive(expected, kLateMs);
        return got + Receive(1, quietMs);
    }

    // Waits until the terminal has taken every byte sent, as a serial port has by the time the
    // tool closes it; a rate changed earlier would be the rate those bytes travel at.
    void Settle() {
        const auto end = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t arrived = 0;
            for (const WireEvent& e : engine.Transcript())
                arrived += e.direction == '>';
            if (arrived >= sent_) break;
            ASSERT_LT(Clock::now(), end) << arrived << " of " << sent_ << " bytes arrived";
            std::this_thread::sleep_for(milliseconds(2));
        }
        // The last byte may still be in the terminal's hands.
        std::this_thread::sleep_for(milliseconds(10));
    }

    // The tool's close and open at another rate: what was sent goes out first, and the port
    // starts with empty queues.
    void Reopen(std::uint32_t baud) {
        ASSERT_NO_FATAL_FAILURE(Settle());
        port_->SetRate(baud);
        tcflush(port_->fd(), TCIOFLUSH);
    }

    std::function<void(BootStep, unsigned, Engine&)> onStep;

  private:
    BootPersonality* Wrap(BootOptions options) {
        options.beforeReply = [this](BootStep step, unsigned n) {
            if (onStep) onStep(step, n, engine);
        };
        return new BootPersonality(std::move(options));
    }

    BootPersonality* boot_;

  public:
    Engine engine;

  private:
    std::unique_ptr<test::ToolPort> port_;
    std::size_t sent_ = 0;
};

BootOptions Options(BootModel model, BootStart start) {
    BootOptions o;
    o.model = model;
    o.start = start;
    o.powerUpDelayMs = kPowerUpMs;
    o.eraseMs = 30;
    o.challengeSeed = 7;
    return o;
}

// The tool's steps, each as the download tool takes it; every reply is checked.

void LoadHexRecords(Rig& rig, const Bytes& program) {
    for (const std::string& record : HexRecords(program)) {
        const std::string sent = record + " ";
        ASSERT_EQ(rig.Exchange(sent, sent.size(), 2000), sent) << record.substr(0, 10);
    }
}

void Q14BootRom(Rig& rig, const Bytes& program) {
    for (std::string_view record : RegisterTable(BootModel::Q14S1))
        rig.Send(record);
    rig.Send(" ");
    for (const std::string& line : RelayLines()) {
        rig.Send(line);
        rig.Send(" ");
    }
    rig.Send(kRunRecord);
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    ASSERT_NO_FATAL_FAILURE(LoadHexRecords(rig, program));
    EXPECT_EQ(rig.Exchange(kRunRecord, 16, kPowerUpMs + kLateMs), "0030000800HSOK\r\n");
}

std::string Response(const std::string& challenge) {
    std::uint8_t out[8];
    DesBlock(reinterpret_cast<const std::uint8_t*>(challenge.data()), out,
             EmbeddedKeys().boot.data(), DesMode::Encrypt);
    return std::string(reinterpret_cast<const char*>(out) + 4, 4);
}

// Address and length echoed, then the raw bytes.
void RawLoad(Rig& rig, const Bytes& program) {
    EXPECT_EQ(rig.Exchange(Be32(0x300000), 4), Be32(0x300000));
    EXPECT_EQ(rig.Exchange(Be32(static_cast<std::uint32_t>(program.size())), 4),
              Be32(static_cast<std::uint32_t>(program.size())));
    rig.Send(program);
}

void Q14Bios(Rig& rig, const Bytes& program) {
    ASSERT_EQ(rig.Exchange("D", 1), "A");
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    ASSERT_EQ(rig.Exchange("Q", 1), "H");
    const std::string challenge = rig.Exchange("B", 8);
    ASSERT_EQ(challenge.size(), 8u);
    ASSERT_EQ(rig.Exchange(Response(challenge), 1), "O");
    ASSERT_EQ(rig.Exchange("D", 1), "D");
    ASSERT_NO_FATAL_FAILURE(RawLoad(rig, program));
    // The operator's key comes after the load; until then the DLPGM keeps quiet.
    ASSERT_NO_FATAL_FAILURE(rig.Settle());
    EXPECT_EQ(rig.Exchange("Q", 1, 50), "");
    std::this_thread::sleep_for(milliseconds(kPowerUpMs));
}

void Q23BootRom(Rig& rig, const Bytes& program) {
    ASSERT_EQ(rig.Exchange("U", 1), "U");
    rig.Send(std::string(1, '\0') + std::string(kQ23Baud38400Record));
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(38400));
    ASSERT_EQ(rig.Exchange("Q", 1), "Q");
    rig.Send(std::string(1, '\0') + std::string(kQ23Baud115200Record) + std::string(1, '\0'));
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    ASSERT_EQ(rig.Exchange("Q", 1), "Q");
    ASSERT_EQ(rig.Exchange(" ", 1), " ");
    for (std::string_view record : RegisterTable(BootModel::Q23)) {
        const std::string sent = std::string(record) + " ";
        ASSERT_EQ(rig.Exchange(sent, sent.size(), 2000), sent);
    }
    ASSERT_EQ(rig.Exchange(" ", 1), " ");
    ASSERT_NO_FATAL_FAILURE(LoadHexRecords(rig, program));
    EXPECT_EQ(rig.Exchange(kRunRecord, 10, 3000), kRunRecord);
}

void Q23Bios(Rig& rig, const Bytes& program) {
    ASSERT_EQ(rig.Exchange("U", 2), "OK");
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    ASSERT_NO_FATAL_FAILURE(RawLoad(rig, program));
    EXPECT_EQ(rig.Receive(2, 3000), "OK");
}

struct Way {
    const char* name;
    BootModel model;
    BootStart start;
    DlpgmBuild build;
    void (*tool)(Rig&, const Bytes&);
    std::vector<StageRate> rates;
};

const std::vector<Way>& Ways() {
    using S = BootStage;
    static const std::vector<Way> ways = {
        {"Q14-S1 boot ROM",
         BootModel::Q14S1,
         BootStart::BootRom,
         DlpgmBuild::B,
         Q14BootRom,
         {{S::BootRom, 19200}, {S::RelayLoader, kFast}, {S::Dlpgm, kFast}}},
        {"Q14-S1 BIOS",
         BootModel::Q14S1,
         BootStart::Bios,
         DlpgmBuild::A,
         Q14Bios,
         {{S::Bios, 19200}, {S::Bios, kFast}, {S::Dlpgm, kFast}}},
        {"Q23 boot ROM",
         BootModel::Q23,
         BootStart::BootRom,
         DlpgmBuild::C,
         Q23BootRom,
         {{S::BootRom, 19200}, {S::BootRom, 38400}, {S::BootRom, kFast}, {S::Dlpgm, kFast}}},
        {"Q23 BIOS",
         BootModel::Q23,
         BootStart::Bios,
         DlpgmBuild::C,
         Q23Bios,
         {{S::Bios, 19200}, {S::Bios, kFast}, {S::Dlpgm, kFast}}},
    };
    return ways;
}

std::string Describe(const std::vector<StageRate>& rates) {
    std::string text;
    for (const StageRate& r : rates)
        text += std::string(StageName(r.stage)) + "@" + std::to_string(r.toolBaud) + " ";
    return text;
}

// A DLPGM up and answering at 115200: the Q23 through its BIOS, the quickest way in.
std::unique_ptr<Rig> DlpgmRig(BootOptions options = Options(BootModel::Q23, BootStart::Bios)) {
    auto rig = std::make_unique<Rig>(std::move(options), false);
    Q23Bios(*rig, Program(DlpgmBuild::C));
    EXPECT_EQ(rig->Exchange("Q", 1), "H");
    return rig;
}

TEST(BootTables, HoldTheRecordCountsAndTheQ14OnlyRecords) {
    EXPECT_EQ(RegisterTable(BootModel::Q14S1).size(), 30u);
    EXPECT_EQ(RegisterTable(BootModel::Q23).size(), 27u);
    // The Q14-S1 list is the Q23's with its own 0xFFFFF110/112 values, the asterisk record
    // before 0xFFFFF443, and two records at the end, the last a repeat of the third.
    std::vector<std::string_view> q14(RegisterTable(BootModel::Q14S1).begin(),
                                      RegisterTable(BootModel::Q14S1).end());
    EXPECT_EQ(q14[29], q14[2]);
    q14.erase(q14.begin() + 28, q14.end());
    q14.erase(q14.begin() + 13);
    const std::span<const std::string_view> q23 = RegisterTable(BootModel::Q23);
    ASSERT_EQ(q14.size(), q23.size());
    for (std::size_t i = 0; i < q23.size(); ++i) {
        SCOPED_TRACE(i);
        if (q23[i].starts_with("FFFFF110") || q23[i].starts_with("FFFFF112")) {
            EXPECT_NE(q14[i], q23[i]);
            EXPECT_EQ(q14[i].substr(0, 10), q23[i].substr(0, 10));
        } else {
            EXPECT_EQ(q14[i], q23[i]);
        }
    }
}

TEST(BootWaysIn, EachModelAndStartBringsUpItsDlpgmAtTheRatesInOrder) {
    for (const Way& way : Ways()) {
        SCOPED_TRACE(way.name);
        Rig rig(Options(way.model, way.start), true);
        const Bytes program = Program(way.build);
        ASSERT_NO_FATAL_FAILURE(way.tool(rig, program));
        EXPECT_EQ(rig.Exchange("Q", 1), "H");

        const BootSnapshot s = rig.Snap();
        EXPECT_EQ(s.dlpgm, program);
        EXPECT_EQ(s.dlpgmBuild, way.build);
        EXPECT_TRUE(s.dlpgmStarted);
        EXPECT_EQ(s.rates, way.rates) << Describe(s.rates);
        EXPECT_EQ(s.commands, "Q");
        EXPECT_EQ(s.powerUps.size(), way.model == BootModel::Q14S1 ? 1u : 0u);
        if (way.start == BootStart::BootRom) {
            const std::span<const std::string_view> table = RegisterTable(way.model);
            EXPECT_TRUE(std::ranges::equal(s.registerRecords, table));
            EXPECT_TRUE(s.registersSet);
            EXPECT_EQ(s.dlpgmRecords, HexRecords(program).size());
            EXPECT_FALSE(s.loadAddress);
        } else {
            EXPECT_TRUE(s.registerRecords.empty());
            EXPECT_EQ(s.loadAddress, 0x300000u);
            EXPECT_EQ(s.loadLength, program.size());
            EXPECT_EQ(s.handshakes, 1u);
        }
        const bool relay = way.model == BootModel::Q14S1 && way.start == BootStart::BootRom;
        EXPECT_EQ(s.relayLoaderRunning, relay);
        EXPECT_EQ(s.relayLoaderText, relay ? std::string(EmbeddedRelayLoaderText()) : "");
        const bool q23Boot = way.model == BootModel::Q23 && way.start == BootStart::BootRom;
        const std::vector<std::string> baudRecords =
            q23Boot ? std::vector<std::string>{std::string(kQ23Baud38400Record),
                                               std::string(kQ23Baud115200Record)}
                    : std::vector<std::string>{};
        EXPECT_EQ(s.baudRecords, baudRecords);
        EXPECT_EQ(s.verified, way.start == BootStart::Bios && way.model == BootModel::Q14S1);
    }
}

// A tool that stays at the old rate where the terminal moved on is heard as noise: no answer, or
// an echo that is not what it sent, and nothing taken. Only with pacing do the rates matter.
TEST(BootRates, AToolLeftAtTheOldRateIsNotUnderstood) {
    struct Case {
        const char* name;
        BootModel model;
        BootStart start;
        std::function<void(Rig&)> reach;  // up to where the terminal changes its rate
        std::string probe;
        std::string rightAnswer;  // what the terminal gives at the right rate
        BootStage stage;
    };
    const std::string record = HexRecords(Program(DlpgmBuild::B)).front() + " ";
    const Case cases[] = {
        {"Q14-S1 relay loader at 115200", BootModel::Q14S1, BootStart::BootRom,
         [](Rig& rig) {
             for (std::string_view r : RegisterTable(BootModel::Q14S1))
                 rig.Send(r);
             for (const std::string& line : RelayLines())
                 rig.Send(line + " ");
             rig.Send(kRunRecord);
         },
         record, record, BootStage::RelayLoader},
        {"Q14-S1 BIOS at 115200 after A", BootModel::Q14S1, BootStart::Bios,
         [](Rig& rig) { ASSERT_EQ(rig.Exchange("D", 1), "A"); }, "Q", "H", BootStage::Bios},
        {"Q23 boot ROM at 38400", BootModel::Q23, BootStart::BootRom,
         [](Rig& rig) {
             ASSERT_EQ(rig.Exchange("U", 1), "U");
             rig.Send(std::string(1, '\0') + std::string(kQ23Baud38400Record));
         },
         "Q", "Q", BootStage::BootRom},
        {"Q23 BIOS at 115200 after OK", BootModel::Q23, BootStart::Bios,
         [](Rig& rig) { ASSERT_EQ(rig.Exchange("U", 2), "OK"); }, Be32(0x300000), Be32(0x300000),
         BootStage::Bios},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Options(c.model, c.start), true);
        ASSERT_NO_FATAL_FAILURE(c.reach(rig));
        ASSERT_NO_FATAL_FAILURE(rig.Settle());
        const std::string got = rig.Exchange(c.probe, c.rightAnswer.size(), 600);
        EXPECT_NE(got, c.rightAnswer);
        if (!got.empty()) {
            // An echo of sorts: as many bytes, none of them right.
            ASSERT_EQ(got.size(), c.probe.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_NE(got[i], c.probe[i]) << i;
        }
        const BootSnapshot s = rig.Snap();
        ASSERT_FALSE(s.rates.empty());
        EXPECT_EQ(s.rates.back(), (StageRate{c.stage, kBootBaud})) << Describe(s.rates);
        EXPECT_EQ(s.dlpgmRecords, 0u);
        EXPECT_NE(s.loadAddress, std::optional<std::uint32_t>(0x300000));
    }
}

TEST(BootHandshake, AnswersItsCharacterAsConfiguredAndMovesOnOnlyWhenItAnswers) {
    struct Case {
        const char* name;
        BootModel model;
        BootStart start;
        std::function<void(BootOptions&)> configure;
        std::string ask;
        std::string answer;
        unsigned asksToAnswer;  // 0: none of three is answered
        std::uint32_t rateAfter;
    };
    const Case cases[] = {
        {"Q14-S1 BIOS", BootModel::Q14S1, BootStart::Bios, {}, "D", "A", 1, kFast},
        {"Q14-S1 BIOS ignores others",
         BootModel::Q14S1,
         BootStart::Bios,
         {},
         "U",
         "A",
         0,
         kBootBaud},
        {"Q23 boot ROM", BootModel::Q23, BootStart::BootRom, {}, "U", "U", 1, kBootBaud},
        {"Q23 boot ROM at sign", BootModel::Q23, BootStart::BootRom,
         [](BootOptions& o) { o.handshakeAnswer = "@"; }, "U", "@", 1, kBootBaud},
        {"Q23 BIOS", BootModel::Q23, BootStart::Bios, {}, "U", "OK", 1, kFast},
        {"Q23 BIOS answering U", BootModel::Q23, BootStart::Bios,
         [](BootOptions& o) { o.handshakeAnswer = "U"; }, "U", "U", 1, kFast},
        {"Q23 BIOS after two ignored", BootModel::Q23, BootStart::Bios,
         [](BootOptions& o) { o.ignoredHandshakes = 2; }, "U", "OK", 3, kFast},
        {"Q14-S1 BIOS silent", BootModel::Q14S1, BootStart::Bios,
         [](BootOptions& o) { o.silent = true; }, "D", "A", 0, kBootBaud},
        {"Q23 boot ROM silent", BootModel::Q23, BootStart::BootRom,
         [](BootOptions& o) { o.silent = true; }, "U", "U", 0, kBootBaud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions o = Options(c.model, c.start);
        if (c.configure) c.configure(o);
        Rig rig(o, false);
        // Asked again and again the way the tool retries, until an answer comes. The ask that
        // should be answered waits as long as a busy machine needs; the others get a short look,
        // in which an answer too early is seen all the same.
        unsigned asks = 0;
        for (unsigned i = 1; i <= 3 && asks == 0; ++i) {
            rig.Send(c.ask);
            std::string got = rig.Receive(c.answer.size(), i == c.asksToAnswer ? kLateMs : 60);
            if (got.empty()) continue;
            got += rig.Receive(1, 60);
            EXPECT_EQ(got, c.answer);
            asks = i;
        }
        EXPECT_EQ(asks, c.asksToAnswer);
        EXPECT_EQ(rig.Snap().handshakes, c.asksToAnswer == 0 ? 0u : 1u);
        EXPECT_EQ(rig.engine.TerminalBaud(), c.rateAfter);
    }
}

TEST(BootRom, Q23EchoesEachRegisterRecordAndAFaultChangesOrDropsOneCharacter) {
    struct Case {
        const char* name;
        EchoFault fault;
    };
    const Case cases[] = {
        {"clean", {}},
        {"record 5 changed", {5, false}},
        {"record 27 short", {27, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions o = Options(BootModel::Q23, BootStart::BootRom);
        o.registerEcho = c.fault;
        Rig rig(o, false);
        ASSERT_EQ(rig.Exchange("U", 1), "U");
        rig.Send(std::string(1, '\0') + std::string(kQ23Baud38400Record));
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(38400));
        rig.Send(std::string(1, '\0') + std::string(kQ23Baud115200Record));
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
        unsigned n = 0;
        for (std::string_view record : RegisterTable(BootModel::Q23)) {
            ++n;
            const std::string sent = std::string(record) + " ";
            const bool shortEcho = n == c.fault.record && c.fault.dropped;
            const std::string echo =
                rig.ExchangeThenQuiet(sent, sent.size() - (shortEcho ? 1 : 0), 0);
            if (n != c.fault.record) {
                EXPECT_EQ(echo, sent) << n;
            } else if (c.fault.dropped) {
                EXPECT_EQ(echo, sent.substr(0, sent.size() - 2) + " ") << n;
            } else {
                ASSERT_EQ(echo.size(), sent.size());
                std::size_t differ = 0;
                for (std::size_t i = 0; i < sent.size(); ++i)
                    differ += echo[i] != sent[i];
                EXPECT_EQ(differ, 1u) << echo;
            }
        }
        // The terminal took every record all the same.
        const BootSnapshot s = rig.Snap();
        EXPECT_TRUE(s.registersSet);
        EXPECT_EQ(s.registerRecords.size(), 27u);
    }
}

// Hexadecimal records through the Q14-S1's relay loader or the Q23's boot ROM: each echoed, one
// of them (or the run record) wrong on request, and the bytes land in RAM from 0x300000 all the
// same.
TEST(BootRom, DlpgmRecordsAreEchoedAndAFaultChangesOrShortensRecordN) {
    struct Case {
        const char* name;
        EchoFault fault;
        bool runChanged = false;
    };
    const Case cases[] = {
        {"record 2 changed", {2, false}},
        {"record 3 short", {3, true}},
        {"the run record changed", {}, true},
    };
    const Bytes program = Program(DlpgmBuild::C);
    const std::vector<std::string> records = HexRecords(program);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions o = Options(BootModel::Q23, BootStart::BootRom);
        o.recordEcho = c.fault;
        if (c.runChanged) o.runEcho = {1, false};
        Rig rig(o, false);
        ASSERT_EQ(rig.Exchange("U", 1), "U");
        rig.Send(std::string(kQ23Baud38400Record));
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(38400));
        rig.Send(std::string(kQ23Baud115200Record));
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
        for (std::string_view record : RegisterTable(BootModel::Q23))
            ASSERT_EQ(rig.Exchange(std::string(record) + " ", record.size() + 1).size(),
                      record.size() + 1);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string sent = records[i] + " ";
            const bool shortEcho = i + 1 == c.fault.record && c.fault.dropped;
            const std::string echo =
                rig.ExchangeThenQuiet(sent, sent.size() - (shortEcho ? 1 : 0), 0);
            if (i + 1 != c.fault.record) {
                EXPECT_EQ(echo, sent) << i;
            } else if (c.fault.dropped) {
                EXPECT_EQ(echo.size(), sent.size() - 1);
            } else {
                EXPECT_EQ(echo.size(), sent.size());
                EXPECT_NE(echo, sent);
            }
        }
        const std::string runEcho = rig.Exchange(kRunRecord, 10);
        ASSERT_EQ(runEcho.size(), kRunRecord.size());
        EXPECT_EQ(runEcho != kRunRecord, c.runChanged) << runEcho;
        EXPECT_EQ(rig.Exchange("Q", 1), "H");
        EXPECT_EQ(rig.Snap().dlpgmBuild, DlpgmBuild::C);
    }
}

// The run record starts the relay loader or the DLPGM only when what the terminal holds is one:
// the registers as the table sets them (else there is no RAM) and the provisioned bytes.
TEST(BootRom, ARunIntoAnythingButTheProvisionedProgramLeavesTheTerminalSilent) {
    struct Case {
        const char* name;
        BootModel model;
        std::function<void(std::vector<std::string>&)> registers;
        std::function<void(std::vector<std::string>&)> relay;
        std::string runRecord;
        std::function<void(Bytes&)> program;
    };
    auto none = [](auto&) {};
    const Case cases[] = {
        {"Q14-S1 without the asterisk record", BootModel::Q14S1,
         [](std::vector<std::string>& r) { r.erase(r.begin() + 13); }, none,
         std::string(kRunRecord), none},
        {"Q14-S1 with a relay line changed", BootModel::Q14S1, none,
         [](std::vector<std::string>& lines) { lines[5][12] = lines[5][12] == '0' ? '1' : '0'; },
         std::string(kRunRecord), none},
        {"Q14-S1 with the relay loader run from 0x300000", BootModel::Q14S1, none, none,
         "0030000000", none},
        {"Q14-S1 with another program", BootModel::Q14S1, none, none, std::string(kRunRecord),
         [](Bytes& p) { p.back() ^= 0xFF; }},
        {"Q23 with a register record left out", BootModel::Q23,
         [](std::vector<std::string>& r) { r.pop_back(); }, none, std::string(kRunRecord), none},
        {"Q23 with a record short", BootModel::Q23, none, none, std::string(kRunRecord),
         [](Bytes& p) { p.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Options(c.model, BootStart::BootRom), false);
        std::vector<std::string> registers(RegisterTable(c.model).begin(),
                                           RegisterTable(c.model).end());
        c.registers(registers);
        Bytes program = Program(c.model == BootModel::Q14S1 ? DlpgmBuild::B : DlpgmBuild::C);
        c.program(program);
        bool relayOk = true;
        if (c.model == BootModel::Q14S1) {
            std::vector<std::string> lines = RelayLines();
            c.relay(lines);
            for (const std::string& r : registers)
                rig.Send(r);
            for (const std::string& line : lines)
                rig.Send(line + " ");
            rig.Send(c.runRecord);
            ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
            relayOk = rig.Snap().relayLoaderRunning;
            if (relayOk) {
                ASSERT_NO_FATAL_FAILURE(LoadHexRecords(rig, program));
                // No "HSOK" follows: the "Q" after the key's time below would see its "H".
                EXPECT_EQ(rig.Exchange(kRunRecord, 10, kLateMs), kRunRecord);
            } else {
                const std::string record = HexRecords(program).front() + " ";
                EXPECT_EQ(rig.Exchange(record, 1, 100), "");
            }
        } else {
            ASSERT_EQ(rig.Exchange("U", 1), "U");
            rig.Send(std::string(kQ23Baud38400Record));
            ASSERT_NO_FATAL_FAILURE(rig.Reopen(38400));
            rig.Send(std::string(kQ23Baud115200Record));
            ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
            for (const std::string& r : registers)
                ASSERT_EQ(rig.Exchange(r + " ", r.size() + 1), r + " ");
            ASSERT_NO_FATAL_FAILURE(LoadHexRecords(rig, program));
            // The boot ROM echoes the run record before it jumps.
            EXPECT_EQ(rig.Exchange(kRunRecord, 10), kRunRecord);
        }
        std::this_thread::sleep_for(milliseconds(kPowerUpMs));
        EXPECT_EQ(rig.Exchange("Q", 1, 100), "");
        const BootSnapshot s = rig.Snap();
        EXPECT_FALSE(s.dlpgmStarted);
        EXPECT_TRUE(s.powerUps.empty());
        EXPECT_EQ(s.commands, "");
    }
}

TEST(BootPowerUp, TheQ14DlpgmAnswersOnlyOnceTheOperatorPressesTheKey) {
    for (const bool pressed : {true, false}) {
        SCOPED_TRACE(pressed);
        BootOptions o = Options(BootModel::Q14S1, BootStart::BootRom);
        o.powerUpDelayMs = 300;
        o.powerUpPressed = pressed;
        Rig rig(o, false);
        for (std::string_view record : RegisterTable(BootModel::Q14S1))
            rig.Send(record);
        for (const std::string& line : RelayLines())
            rig.Send(line + " ");
        rig.Send(kRunRecord);
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
        ASSERT_NO_FATAL_FAILURE(LoadHexRecords(rig, Program(DlpgmBuild::B)));
        const auto run = Clock::now();
        // The "Q" comes on the heels of the run record, so on the line it is before the key
        // however the machine stalls.
        EXPECT_EQ(rig.Exchange(std::string(kRunRecord) + "Q", 10, kLateMs), kRunRecord);
        const std::string announced = rig.Receive(6, pressed ? kLateMs : 500);
        EXPECT_EQ(announced, pressed ? "HSOK\r\n" : "");
        if (pressed) {
            EXPECT_GE(Clock::now() - run, milliseconds(300));
        }
        EXPECT_EQ(rig.Receive(1, 100), "") << "the \"Q\" before the key got a late answer";
        EXPECT_EQ(rig.ExchangeThenQuiet("Q", pressed ? 1 : 0, 100), pressed ? "H" : "");
        const BootSnapshot s = rig.Snap();
        EXPECT_TRUE(s.dlpgmStarted);
        EXPECT_EQ(s.powerUps.size(), pressed ? 1u : 0u);
        // The "Q" before the key reached nothing; only the one after it is a command.
        EXPECT_EQ(s.commands, pressed ? "Q" : "");
    }
}

TEST(BootVerification, TheQ14BiosLoadsOnlyForTheResponseItsBootKeyGives) {
    struct Case {
        const char* name;
        bool refuse;
        bool rightResponse;
        char verdict;
    };
    const Case cases[] = {
        {"right response", false, true, 'O'},
        {"wrong response", false, false, 'F'},
        {"refused all the same", true, true, 'F'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions o = Options(BootModel::Q14S1, BootStart::Bios);
        o.refuseChallenge = c.refuse;
        Rig rig(o, false);
        ASSERT_EQ(rig.Exchange("D", 1), "A");
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
        // Before a challenge, "D" does not open the load.
        EXPECT_EQ(rig.Exchange("D", 1), "N");
        const std::string challenge = rig.Exchange("B", 8);
        ASSERT_EQ(challenge.size(), 8u);
        std::string response = Response(challenge);
        if (!c.rightResponse) response[3] ^= 0x01;
        EXPECT_EQ(rig.Exchange(response, 1), std::string(1, c.verdict));
        EXPECT_EQ(rig.Exchange("D", 1), c.verdict == 'O' ? "D" : "N");
        const BootSnapshot s = rig.Snap();
        EXPECT_EQ(s.verified, c.verdict == 'O');
        ASSERT_EQ(s.challenges.size(), 1u);
        EXPECT_EQ(std::string(s.challenges[0].begin(), s.challenges[0].end()), challenge);
    }

    // The seed makes the challenges the same from run to run, and each "B" gets a new one.
    std::vector<std::string> runs;
    for (int run = 0; run < 2; ++run) {
        Rig rig(Options(BootModel::Q14S1, BootStart::Bios), false);
        ASSERT_EQ(rig.Exchange("D", 1), "A");
        ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
        const std::string first = rig.Exchange("B", 8);
        ASSERT_EQ(rig.Exchange(std::string(4, '\0'), 1).size(), 1u);
        runs.push_back(first + rig.Exchange("B", 8));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0].substr(0, 8), runs[0].substr(8));
}

// A BIOS write and a monitor write as the tool does them after a bootstrap: erase, data, "b",
// data, "m"; then a monitor alone after "s".
TEST(BootDlpgm, ErasesTakesDataAndWritesItIntoTheArea) {
    BootOptions o = Options(BootModel::Q23, BootStart::Bios);
    o.eraseMs = 250;
    auto rig = DlpgmRig(o);

    const auto start = Clock::now();
    // Busy erasing: a command meanwhile (here on the heels of the "e") is lost.
    rig->Send("eQ");
    EXPECT_EQ(rig->Receive(5, kLateMs), "e..OK");
    EXPECT_GE(Clock::now() - start, milliseconds(250));
    EXPECT_EQ(rig->Receive(1, 50), "");

    const Bytes bios = {'K', 'O', 'V', 0x00, 0xFF, 0x10};
    EXPECT_EQ(rig->Exchange("d", 1), "d");
    rig->Send("00400010");
    rig->Send("00000006");
    rig->Send(bios);
    EXPECT_EQ(rig->Receive(2, kLateMs), "OK");
    EXPECT_EQ(rig->Exchange("b", 3), "bOK");

    const Bytes monitor(1000, 0x5A);
    EXPECT_EQ(rig->Exchange("d", 1), "d");
    rig->Send("00410000000003E");
    rig->Send("8");  // the header may come in pieces
    EXPECT_EQ(rig->Receive(1, 50), "");
    rig->Send(Bytes(monitor.begin(), monitor.end() - 1));
    EXPECT_EQ(rig->Receive(1, 50), "");
    rig->Send(Bytes{monitor.back()});
    EXPECT_EQ(rig->Receive(2, kLateMs), "OK");
    EXPECT_EQ(rig->Exchange("m", 3), "mOK");

    BootSnapshot s = rig->Snap();
    EXPECT_EQ(s.bios.bytes, bios);
    EXPECT_EQ(s.monitor.bytes, monitor);
    EXPECT_FALSE(s.bios.erased);
    ASSERT_EQ(s.headers.size(), 2u);
    EXPECT_EQ(s.headers[0].address, "00400010");
    EXPECT_EQ(s.headers[0].length, 6u);
    EXPECT_EQ(s.headers[1].address, "00410000");
    EXPECT_EQ(s.headers[1].length, 1000u);
    EXPECT_EQ(s.flashErases, 1u);

    // A written monitor takes nothing more until "s" erased it; a length of 0 is data too.
    EXPECT_EQ(rig->Exchange("d", 1), "d");
    EXPECT_EQ(rig->Exchange("0041000000000000", 2, kLateMs), "OK");
    EXPECT_EQ(rig->Exchange("m", 3), "mNG");
    EXPECT_EQ(rig->Exchange("s", 3, kLateMs), "sOK");
    EXPECT_EQ(rig->Exchange("m", 3), "mOK");
    // With the data used up, a write has nothing to write.
    EXPECT_EQ(rig->Exchange("b", 3), "bNG");

    s = rig->Snap();
    EXPECT_TRUE(s.monitor.bytes.empty());
    EXPECT_FALSE(s.monitor.erased);
    EXPECT_EQ(s.bios.bytes, bios);
    EXPECT_EQ(s.monitorErases, 1u);
    EXPECT_EQ(s.commands, "Qedbdmdmsmb");
}

TEST(BootDlpgm, ResidentSoftwareNeedsAnEraseAndABadHeaderTakesNoData) {
    auto rig = DlpgmRig();
    EXPECT_EQ(rig->Exchange("d", 1), "d");
    EXPECT_EQ(rig->Exchange("004100000000000G", 2, kLateMs), "NG");
    // What followed the bad header was not data: "Q" is a command again.
    EXPECT_EQ(rig->Exchange("Q", 1), "H");
    EXPECT_EQ(rig->Exchange("d", 1), "d");
    EXPECT_EQ(rig->Exchange("0041000000000001x", 2, kLateMs), "OK");
    // The BIOS start holds a BIOS and a monitor: neither area takes a write before an erase.
    EXPECT_EQ(rig->Exchange("m", 3), "mNG");
    EXPECT_EQ(rig->Exchange("b", 3), "bNG");
    const BootSnapshot s = rig->Snap();
    EXPECT_FALSE(s.bios.erased);
    EXPECT_FALSE(s.monitor.erased);
    EXPECT_TRUE(s.monitor.bytes.empty());
    ASSERT_EQ(s.headers.size(), 1u);
    EXPECT_EQ(s.commands, "QdQdmb");
}

TEST(BootDlpgm, FaultsOnRequest) {
    struct Case {
        const char* name;
        std::function<void(BootOptions&)> configure;
        std::string send;  // after the DLPGM answered "Q"
        std::string answer;
        bool erased;  // whether the flash counts as erased afterwards
    };
    const Case cases[] = {
        {"erase ends with E", [](BootOptions& o) { o.eraseFails = true; }, "e", "eE", false},
        {"erase ends with OK", {}, "e", "eOK", true},
        {"no OK after the data", [](BootOptions& o) { o.noDataOk = true; }, "d0040000000000002xy",
         "d", false},
        {"OK after the data", {}, "d0040000000000002xy", "dOK", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootOptions o = Options(BootModel::Q23, BootStart::Bios);
        if (c.configure) c.configure(o);
        auto rig = DlpgmRig(o);
        EXPECT_EQ(rig->ExchangeThenQuiet(c.send, c.answer.size(), 300), c.answer);
        const BootSnapshot s = rig->Snap();
        EXPECT_EQ(s.bios.erased, c.erased);
        EXPECT_EQ(s.monitor.erased, c.erased);
    }

    // The Q23 BIOS that never says "OK" after the load does not start what it loaded either.
    BootOptions o = Options(BootModel::Q23, BootStart::Bios);
    o.noLoadOk = true;
    Rig rig(o, false);
    ASSERT_EQ(rig.Exchange("U", 2), "OK");
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    ASSERT_NO_FATAL_FAILURE(RawLoad(rig, Program(DlpgmBuild::C)));
    EXPECT_EQ(rig.Receive(1, 200), "");
    EXPECT_EQ(rig.Exchange("Q", 1, 100), "");
    EXPECT_EQ(rig.Snap().dlpgmBuild, DlpgmBuild::C);
    EXPECT_FALSE(rig.Snap().dlpgmStarted);
}

// beforeReply names each reply as it is about to go out, so a test can make exactly that one
// late or drop the line there.
TEST(BootBeforeReply, StallsTheChosenReplyOrHangsUpThere) {
    BootOptions o = Options(BootModel::Q23, BootStart::BootRom);
    Rig rig(o, false);
    std::vector<std::pair<BootStep, unsigned>> seen;
    rig.onStep = [&seen](BootStep step, unsigned n, Engine& engine) {
        seen.emplace_back(step, n);
        if (step == BootStep::Register && n == 2) engine.Stall(200);
        if (step == BootStep::Record && n == 2) engine.HangUp();
    };
    ASSERT_EQ(rig.Exchange("U", 1), "U");
    rig.Send(std::string(kQ23Baud38400Record));
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(38400));
    EXPECT_EQ(rig.Exchange("Q", 1), "Q");
    rig.Send(std::string(kQ23Baud115200Record));
    ASSERT_NO_FATAL_FAILURE(rig.Reopen(kFast));
    const std::span<const std::string_view> table = RegisterTable(BootModel::Q23);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string sent = std::string(table[i]) + " ";
        const auto start = Clock::now();
        // All but the last character come at once; the last one is 200 ms late on record 2, on
        // the line's clock from the record's last character, and so for the tool too.
        EXPECT_EQ(rig.Exchange(sent, sent.size(), kLateMs), sent);
        const std::vector<WireEvent> events = rig.engine.Transcript();
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events.back().direction, '<');
        const auto last = std::find_if(events.rbegin(), events.rend(),
                                       [](const WireEvent& e) { return e.direction == '>'; });
        ASSERT_NE(last, events.rend());
        const std::uint64_t echoUs = events.back().timeUs - last->timeUs;
        if (i == 1) {
            EXPECT_GE(echoUs, 200'000u);
            EXPECT_GE(Clock::now() - start, milliseconds(200));
        } else {
            EXPECT_LT(echoUs, 150'000u) << i;
        }
    }
    const std::vector<std::string> records = HexRecords(Program(DlpgmBuild::C));
    EXPECT_EQ(rig.Exchange(records[0] + " ", records[0].size() + 1), records[0] + " ");
    rig.Send(records[1] + " ");
    // The line drops before the record's last character is echoed.
    const std::string got = rig.Receive(records[1].size() + 1, 1000);
    EXPECT_LT(got.size(), records[1].size());
    EXPECT_EQ(got, records[1].substr(0, got.size()));
    pollfd pfd{rig.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    char byte = 0;
    const ssize_t n = ::read(rig.fd(), &byte, 1);
    EXPECT_TRUE((pfd.revents & POLLHUP) != 0 || (n < 0 && errno == EIO))
        << "revents " << pfd.revents << ", read " << n;

    std::vector<std::pair<BootStep, unsigned>> expected{{BootStep::Handshake, 1},
                                                        {BootStep::Check, 1}};
    for (unsigned i = 1; i <= 27; ++i)
        expected.emplace_back(BootStep::Register, i);
    expected.emplace_back(BootStep::Record, 1);
    expected.emplace_back(BootStep::Record, 2);
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace dorvanes::sim
