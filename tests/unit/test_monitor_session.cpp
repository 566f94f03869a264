/*
 * Tests MonitorSession against a ScriptedMonitor, running on a LinkRig whose clock and wire are
 * simulated, so timeouts pass instantly and can be measured. Each request is a frame of STX 0x02,
 * a command byte, a two-byte big-endian length, the data and an XOR check over command, length and
 * data, and tests compare these bytes directly. The handshake wakes the terminal at 9600 with
 * repeated queries, sends SetBaud, keeps the flag and challenge from the reply and reopens at the
 * requested rate. Later groups check tool verification under keys tried in a fixed order, the
 * frames and retry timing of each command, file-list parsing and key-file provisioning.
 */
#include "monitor/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/des.h"
#include "formats/provisioning.h"
#include "monitor/frame.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

// The challenge that scripted SetBaud replies carry and that Proof encrypts.
constexpr std::array<std::uint8_t, 8> kChallenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Takes a by value, so each call extends its own copy.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ChallengeBytes() {
    return Bytes(kChallenge.begin(), kChallenge.end());
}

// The terminal's SetBaud answer: flag byte, then the challenge.
Bytes SetBaudReply(std::uint8_t flag, const Bytes& challenge = ChallengeBytes()) {
    // Nine data bytes: the flag, then the eight challenge bytes.
    return BuildFrame(monitor_cmd::SetBaud, Concat({flag}, challenge));
}

Bytes WithBadCheck(Bytes frame) {
    // Flips the low bit of the check byte only, so the rest of the frame stays intact.
    frame.back() ^= 0x01;
    return frame;
}

class SessionTest : public ::testing::Test {
  protected:
    // COM1 and 115200 are the port and rate that the handshake opens and that SetBaud asks for.
    SessionTest() {
        session.portName = "COM1";
        session.baud = 115200;
    }

    std::vector<std::string> Statuses() const { return rig.host.statuses; }
    // The request frames with this command code.
    std::vector<Bytes> Requests(std::uint8_t command) const {
        std::vector<Bytes> out;
        for (const Bytes& r : terminal.requests)
            if (r[1] == command) out.push_back(r);
        return out;
    }

    // Declared first on purpose: members are built in declaration order, and terminal and session
    // both take parts of rig in their constructors.
    LinkRig rig;
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
};

// ---- handshake ----

TEST_F(SessionTest, HandshakeWakesSwitchesRateAndKeepsChallenge) {
    // The terminal ignores the first two queries and answers the third.
    terminal.answerQueryAt = 3;
    std::uint64_t setBaudAt = 0;
    // Records the simulated time of the SetBaud request, so the pause before it can be measured.
    terminal.onRequest = [&](const Bytes&) { setBaudAt = rig.clock.NowMs(); };
    terminal.ReplyRaw(SetBaudReply(0x43));

    ASSERT_EQ(MonitorHandshake(session), result::Ok);

    EXPECT_EQ(terminal.queries, 3);
    // 115200 = 0x0001C200, check byte over command, length and rate.
    ASSERT_EQ(terminal.requests.size(), 1u);
    EXPECT_EQ(terminal.requests[0],
              (Bytes{0x02, 0x00, 0x00, 0x04, 0x00, 0x01, 0xC2, 0x00, 0x04 ^ 0x01 ^ 0xC2}));
    // Three 50 ms attempts at most, then the 300 ms pause before SetBaud.
    EXPECT_GE(setBaudAt, 300u);
    // A flag of 0x43 turns on compression for the session.
    EXPECT_TRUE(session.termCompress);
    EXPECT_EQ(session.challenge, kChallenge);
    // The first open, at 9600, is for waking the terminal; the second is at the rate that was
    // asked for.
    ASSERT_EQ(rig.wire->opens.size(), 2u);
    EXPECT_EQ(rig.wire->opens[0].baud, 9600u);
    EXPECT_EQ(rig.wire->opens[1].baud, 115200u);
    EXPECT_TRUE(rig.link.IsOpen());
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"Handshaking ...", "Handshake Ok !"}));
}

TEST_F(SessionTest, TermCompressOnlyForFlag43) {
    // Only 0x43 exactly counts; its neighbours 0x42 and 0x63 do not.
    for (std::uint8_t flag : {0x43, 0x00, 0x63, 0x42}) {
        // Each flag needs its own rig, terminal and session, because a handshake uses up the
        // scripted reply.
        LinkRig rig2;
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        s.portName = "COM1";
        terminal2.answerQueryAt = 1;
        terminal2.ReplyRaw(SetBaudReply(flag));
        ASSERT_EQ(MonitorHandshake(s), result::Ok);
        EXPECT_EQ(s.termCompress, flag == 0x43) << int{flag};
    }
}

TEST_F(SessionTest, NoAnswerInAllAttemptsFailsAfterFourMinutes) {
    EXPECT_EQ(MonitorHandshake(session), result::HandshakeFailed);
    // 4800 queries at 50 ms each make 240000 ms, four minutes.
    EXPECT_EQ(terminal.queries, 4800);
    EXPECT_GE(rig.clock.NowMs(), 240000u);
    // A dot after every 95th attempt: 50 of them, the last at attempt 4750.
    EXPECT_EQ(Statuses().size(), 51u);
    EXPECT_EQ(rig.host.Status(), "Handshaking ..." + std::string(50, '.'));
    // No SetBaud request is ever sent.
    EXPECT_TRUE(terminal.requests.empty());
}

TEST_F(SessionTest, DotsAppearOnlyAfterEvery95thAttempt) {
    struct Case {
        int answerAt;
        std::vector<std::string> statuses;
    };
    // An answer at 95 comes before any dot. At 96 one dot is shown after attempt 95 fails, and at
    // 191 two dots are shown, after attempts 95 and 190.
    const std::vector<Case> cases = {
        {95, {"Handshaking ...", "Handshake Ok !"}},
        {96, {"Handshaking ...", "Handshaking ....", "Handshake Ok !"}},
        {191, {"Handshaking ...", "Handshaking ....", "Handshaking .....", "Handshake Ok !"}},
    };
    for (const Case& c : cases) {
        LinkRig rig2;
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        s.portName = "COM1";
        terminal2.answerQueryAt = c.answerAt;
        terminal2.ReplyRaw(SetBaudReply(0));
        EXPECT_EQ(MonitorHandshake(s), result::Ok) << c.answerAt;
        EXPECT_EQ(rig2.host.statuses, c.statuses) << c.answerAt;
    }
}

TEST_F(SessionTest, StopDuringWakeUpEndsWith28) {
    // The stop flag is raised at 1000 ms, about 20 queries into waking.
    rig.wire->At(1000, [this] { rig.context.stopRequested.store(1); });
    EXPECT_EQ(MonitorHandshake(session), result::Stopped);
    EXPECT_LT(terminal.queries, 30);
    // The handshake must notice the flag within a few 50 ms attempts.
    EXPECT_LT(rig.clock.NowMs(), 1100u);
}

TEST_F(SessionTest, StopWhileWaitingForSetBaudReplyEndsWith28) {
    terminal.answerQueryAt = 1;
    terminal.onRequest = [&](const Bytes&) {
        // The stop flag is raised 20 ms after SetBaud goes out, while the reply is being awaited.
        rig.wire->At(rig.clock.NowMs() + 20, [this] { rig.context.stopRequested.store(1); });
    };
    EXPECT_EQ(MonitorHandshake(session), result::Stopped);
    EXPECT_EQ(rig.wire->opens.size(), 1u);  // never reopened at the new rate
}

TEST_F(SessionTest, LinkThatCannotOpenGives25) {
    // The first open fails, so no query is sent at all.
    rig.wire->FailNextOpen(EACCES);
    EXPECT_EQ(MonitorHandshake(session), result::LinkNotOpened);
    EXPECT_EQ(terminal.queries, 0);
    // The status line names the port from the session.
    EXPECT_EQ(rig.host.Status(), "Open serial port[COM1] failed !");
}

TEST_F(SessionTest, ReopenAtNewRateThatFailsGives25) {
    terminal.answerQueryAt = 1;
    // Each request makes the next open fail, so the reopen at the new rate is the one that fails.
    terminal.onRequest = [&](const Bytes&) { rig.wire->FailNextOpen(EIO); };
    terminal.ReplyRaw(SetBaudReply(0));
    EXPECT_EQ(MonitorHandshake(session), result::LinkNotOpened);
    ASSERT_EQ(rig.wire->opens.size(), 2u);
    EXPECT_EQ(rig.wire->opens[1].baud, 115200u);
}

// A fresh terminal for one case of a table: it answers the first "Q", and the session switches
// to 57600.
struct HandshakeRig {
    // Each table case gets fresh state, because the scripts use up their replies and the handshake
    // changes the link.
    HandshakeRig() {
        session.portName = "COM1";
        session.baud = 57600;
        terminal.answerQueryAt = 1;
    }
    LinkRig rig;
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
};

TEST_F(SessionTest, SetBaudReplyAttempts) {
    const Bytes other = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    struct Case {
        const char* name;
        std::function<void(ScriptedMonitor&)> script;
        // The number of SetBaud requests sent: 1 if the first reply is valid, and 2 at most.
        std::size_t setBauds;
        bool compress;
        Bytes challenge;
    };
    const std::vector<Case> cases = {
        {"wrong check byte, then right",
         [&](ScriptedMonitor& t) {
             t.ReplyRaw(WithBadCheck(SetBaudReply(0x00, other)));
             t.ReplyRaw(SetBaudReply(0x43));
         },
         2, true, ChallengeBytes()},
        // Both wrong: the rate is switched anyway, with what the last attempt left.
        {"both wrong",
         [&](ScriptedMonitor& t) {
             t.ReplyRaw(WithBadCheck(SetBaudReply(0x00)));
             t.ReplyRaw(WithBadCheck(SetBaudReply(0x43, other)));
         },
         2, true, other},
        {"no STX, then right",
         [&](ScriptedMonitor& t) {
             t.Silence();
             t.ReplyRaw(SetBaudReply(0x00));
         },
         2, false, ChallengeBytes()},
        // Noise bytes that are not an STX use up the ten polls like silence does.
        {"noise only, then right",
         [&](ScriptedMonitor& t) {
             t.ReplyRaw(Bytes(12, 0x55));
             t.ReplyRaw(SetBaudReply(0x00));
         },
         2, false, ChallengeBytes()},
        {"reply cut short, then right",
         [&](ScriptedMonitor& t) {
             const Bytes full = SetBaudReply(0x43, other);
             t.ReplyRaw(Bytes(full.begin(), full.begin() + 10));
             t.ReplyRaw(SetBaudReply(0x00));
         },
         2, false, ChallengeBytes()},
        {"right at once, no second attempt",
         [&](ScriptedMonitor& t) {
             t.ReplyRaw(SetBaudReply(0x00));
             t.ReplyRaw(SetBaudReply(0x43, other));
         },
         1, false, ChallengeBytes()},
        // Nothing valid at all: the cleared buffer gives no compression and a zero challenge.
        {"silent twice", [&](ScriptedMonitor& t) { t.Silence(2); }, 2, false, Bytes(8, 0)},
    };
    // Every case still ends in Ok with the link reopened at 57600, whatever the replies held.
    for (const Case& c : cases) {
        HandshakeRig h;
        LinkRig& rig2 = h.rig;
        ScriptedMonitor& terminal2 = h.terminal;
        MonitorSession& s = h.session;
        c.script(terminal2);
        EXPECT_EQ(MonitorHandshake(s), result::Ok) << c.name;
        EXPECT_EQ(terminal2.requests.size(), c.setBauds) << c.name;
        EXPECT_EQ(s.termCompress, c.compress) << c.name;
        EXPECT_EQ(Bytes(s.challenge.begin(), s.challenge.end()), c.challenge) << c.name;
        ASSERT_EQ(rig2.wire->opens.size(), 2u) << c.name;
        EXPECT_EQ(rig2.wire->opens[1].baud, 57600u) << c.name;
        EXPECT_TRUE(rig2.link.IsOpen()) << c.name;
    }
}

// The reply is read as the terminal's fixed nine data bytes, each within 200 ms of the one before,
// and a bad one is simply asked for again: no "error 5" box, as other frames would show.
TEST_F(SessionTest, SetBaudReplyByteGapsAndNoErrorBox) {
    const Bytes other = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    struct Case {
        const char* name;
        std::uint32_t gapMs;  // between the reply's 7th byte and the rest
        bool badCheck;
        std::size_t setBauds;
        Bytes challenge;
    };
    const Case cases[] = {
        {"a gap under 200 ms is waited for", 190, false, 1, other},
        {"a gap over 200 ms cuts the reply short", 260, false, 2, ChallengeBytes()},
        {"a bad check is asked again without a box", 0, true, 2, ChallengeBytes()},
    };
    for (const Case& c : cases) {
        HandshakeRig h;
        LinkRig& rig2 = h.rig;
        ScriptedMonitor& terminal2 = h.terminal;
        MonitorSession& s = h.session;
        // Answers only the first SetBaud. Its 14-byte reply (STX, command, two length bytes, nine
        // data bytes and a check) is sent in two parts, with c.gapMs between them.
        terminal2.onRequest = [&](const Bytes& request) {
            if (request[1] != monitor_cmd::SetBaud || terminal2.requests.size() != 1) return;
            Bytes reply = SetBaudReply(0x43, other);
            if (c.badCheck) reply = WithBadCheck(reply);
            // The first 7 bytes are STX, command, length, flag and two challenge bytes.
            const auto split = reply.begin() + 7;
            rig2.wire->Arrive(rig2.clock.NowMs(), Bytes(reply.begin(), split));
            rig2.wire->Arrive(rig2.clock.NowMs() + c.gapMs, Bytes(split, reply.end()));
        };
        terminal2.Silence();  // the first SetBaud is answered by onRequest alone
        // Answers the second SetBaud, which is sent only when the first reply was cut short or had
        // a bad check.
        terminal2.ReplyRaw(SetBaudReply(0x00));
        EXPECT_EQ(MonitorHandshake(s), result::Ok) << c.name;
        EXPECT_EQ(terminal2.requests.size(), c.setBauds) << c.name;
        EXPECT_EQ(Bytes(s.challenge.begin(), s.challenge.end()), c.challenge) << c.name;
        // No message box was raised in any case.
        EXPECT_TRUE(rig2.host.messages.empty()) << c.name;
    }
}

// ---- verification ----

enum class Answer { Accept, Refuse, Silent };

// Accept is status 0 and Refuse is status 1. Silent stays quiet for three requests, which uses up
// every try of one VerifyTool call.
void Script(ScriptedMonitor& t, Answer a) {
    switch (a) {
        case Answer::Accept:
            t.Reply(0x00);
            break;
        case Answer::Refuse:
            t.Reply(0x01);
            break;
        case Answer::Silent:
            t.Silence(3);
            break;
    }
}

// The encrypted challenge a VerifyTool request carries under key `variant`.
Bytes Proof(int variant) {
    // DES-encrypts kChallenge with verify key variant from EmbeddedKeys.
    Bytes out(8);
    DesBlock(kChallenge.data(), out.data(),
             EmbeddedKeys().verify[static_cast<std::size_t>(variant)].data(), DesMode::Encrypt);
    return out;
}

TEST_F(SessionTest, VerifyToolFrameAndTries) {
    rig.Open();
    session.challenge = kChallenge;
    session.termCompress = true;
    const MonitorKey key = EmbeddedKeys().verify[0];
    terminal.Reply(0x00);
    ASSERT_EQ(VerifyTool(session, key), result::Ok);
    ASSERT_EQ(terminal.requests.size(), 1u);
    // STX, command 0x01, length 9: eight proof bytes, then 0x43 because termCompress is set.
    const Bytes expected = Concat(Concat({0x02, 0x01, 0x00, 0x09}, Proof(0)), {0x43});
    const Bytes& sent = terminal.requests[0];
    ASSERT_EQ(sent.size(), 14u);
    // The last byte, the check, is left out of the comparison.
    EXPECT_EQ(Bytes(sent.begin(), sent.end() - 1), expected);

    struct Case {
        std::function<void(ScriptedMonitor&)> script;
        ResultCode result;
        std::size_t requests;
    };
    // Silence uses up one try; three tries in all end in NoReply, and any nonzero status ends
    // verification at once.
    const std::vector<Case> cases = {
        {[](ScriptedMonitor& t) {
             t.Silence(2);
             t.Reply(0x00);
         },
         result::Ok, 3},
        {[](ScriptedMonitor& t) { t.Silence(3); }, result::NoReply, 3},
        {[](ScriptedMonitor& t) { t.Reply(0x05); }, result::VerificationFail, 1},
        // A terminal status of 255 is a refusal, not a missing reply.
        {[](ScriptedMonitor& t) { t.Reply(0xFF); }, result::VerificationFail, 1},
        {[](ScriptedMonitor& t) {
             t.Silence();
             t.Reply(0x01);
         },
         result::VerificationFail, 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LinkRig rig2;
        rig2.Open();
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        s.challenge = kChallenge;
        cases[i].script(terminal2);
        EXPECT_EQ(VerifyTool(s, key), cases[i].result) << i;
        EXPECT_EQ(terminal2.requests.size(), cases[i].requests) << i;
        // No compression flag when the terminal did not offer it.
        EXPECT_EQ(terminal2.requests.at(0)[12], 0x00) << i;
    }
}

TEST(IdentifyTerminal, KeyOrderAndResultRules) {
    // Keys are tried D, A, B, C, E, F; a key that is not reached gets no answer scripted.
    constexpr std::array<int, 6> kOrder = {3, 0, 1, 2, 4, 5};
    struct Case {
        std::vector<Answer> answers;
        ResultCode result;
        int variant;
    };
    using A = Answer;
    const std::vector<Case> cases = {
        {{A::Accept}, result::Ok, 3},
        {{A::Refuse, A::Accept}, result::Ok, 0},
        {{A::Refuse, A::Refuse, A::Accept}, result::Ok, 1},
        {{A::Refuse, A::Refuse, A::Refuse, A::Accept}, result::Ok, 2},
        {{A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Accept}, result::Ok, 4},
        {{A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Accept}, result::Ok, 5},
        {{A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Refuse},
         result::VerificationFail,
         -1},
        // No reply ends the search at keys 1, 2, 3 and 6, but not at 4 and 5.
        {{A::Silent}, result::NoReply, -1},
        {{A::Refuse, A::Silent}, result::NoReply, -1},
        {{A::Refuse, A::Refuse, A::Silent}, result::NoReply, -1},
        {{A::Refuse, A::Refuse, A::Refuse, A::Silent, A::Accept}, result::Ok, 4},
        {{A::Refuse, A::Refuse, A::Refuse, A::Silent, A::Silent, A::Accept}, result::Ok, 5},
        {{A::Refuse, A::Refuse, A::Refuse, A::Silent, A::Silent, A::Refuse},
         result::VerificationFail,
         -1},
        {{A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Refuse, A::Silent}, result::NoReply, -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        LinkRig rig;
        rig.Open();
        ScriptedMonitor terminal(rig);
        MonitorSession session(rig.link, rig.context);
        session.challenge = kChallenge;
        for (Answer a : c.answers)
            Script(terminal, a);

        EXPECT_EQ(IdentifyTerminal(session), c.result) << i;
        EXPECT_EQ(session.variant, c.variant) << i;
        // Every scripted answer was used, so the search stopped exactly where the case says.
        EXPECT_EQ(terminal.Pending(), 0u) << i;

        // Each request proves the tool under the key its place in the order names.
        std::vector<Bytes> proofs;
        for (const Bytes& r : terminal.requests) {
            const Bytes proof(r.begin() + 4, r.begin() + 12);
            if (proofs.empty() || proofs.back() != proof) proofs.push_back(proof);
        }
        // Each scripted answer stands for one key, so the number of keys tried must equal the
        // number of answers.
        ASSERT_EQ(proofs.size(), c.answers.size()) << i;
        for (std::size_t k = 0; k < proofs.size(); ++k)
            EXPECT_EQ(proofs[k], Proof(kOrder[k])) << i << " key " << k;
    }
}

// ---- session commands ----

TEST_F(SessionTest, SetClockSendsTwoDigitBcd) {
    struct Case {
        int year, month, day, hour, minute, second;
        Bytes bcd;
    };
    const std::vector<Case> cases = {
        {2000, 2, 29, 13, 45, 7, {0x00, 0x02, 0x29, 0x13, 0x45, 0x07}},
        {1999, 12, 31, 23, 59, 59, {0x99, 0x12, 0x31, 0x23, 0x59, 0x59}},
        {2007, 1, 1, 0, 0, 0, {0x07, 0x01, 0x01, 0x00, 0x00, 0x00}},
    };
    rig.Open();
    for (const Case& c : cases) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        terminal.Reply(0x00);
        EXPECT_EQ(SetClock(session, t), result::Ok);
        // Command 0x03 with six data bytes: year, month, day, hour, minute and second.
        const Bytes expected = Concat({0x02, 0x03, 0x00, 0x06}, c.bcd);
        const Bytes& sent = terminal.requests.back();
        ASSERT_EQ(sent.size(), 11u);
        EXPECT_EQ(Bytes(sent.begin(), sent.end() - 1), expected) << c.year;
    }
}

// Tries, timeouts and what a refusal becomes, for the commands whose reply is only a status.
TEST(SessionCommands, TriesTimeoutsAndRefusals) {
    const std::array<std::uint8_t, 8> challenge = kChallenge;
    // 2000 bytes for the 200 records passed below.
    const Bytes keyData(200 * 10, 0x3C);
    struct Case {
        const char* name;
        std::function<ResultCode(MonitorSession&)> run;
        std::uint8_t command;
        int tries;
        std::uint32_t timeoutMs;
        ResultCode refused;  // for a terminal status of 3
    };
    const std::vector<Case> cases = {
        {"SetClock", [](MonitorSession& s) { return SetClock(s, std::tm{}); },
         monitor_cmd::SetClock, 2, 3000, result::ClockError},
        {"RebuildFileSystem", [](MonitorSession& s) { return RebuildFileSystem(s); },
         monitor_cmd::RebuildFileSystem, 2, 65000, result::RebuildFsError},
        {"FlashErase", [](MonitorSession& s) { return FlashErase(s, 0x1234); },
         monitor_cmd::FlashErase, 2, 8000, result::EraseFlashError},
        {"FlashWrite",
         [](MonitorSession& s) {
             return FlashWrite(s, Bytes{1, 2}, 0x800);
         },
         monitor_cmd::FlashWrite, 2, 5000, result::WriteFlashError},
        {"FlashFinish", [](MonitorSession& s) { return FlashFinish(s); }, monitor_cmd::FlashFinish,
         2, 1500, 3},
        {"ProveSuperPassword",
         [&](MonitorSession& s) { return ProveSuperPassword(s, challenge, "12345"); },
         monitor_cmd::ProveSuperPassword, 2, 3000, result::VerificationFail},
        // 200 records: 8000 + 200 x 200 ms.
        {"KeyData", [&](MonitorSession& s) { return KeyData(s, 200, keyData); },
         monitor_cmd::KeyData, 2, 48000, result::KeyDownloadRefused},
        {"ReadFileList",
         [](MonitorSession& s) {
             std::vector<TerminalFileEntry> e;
             return ReadFileList(s, e);
         },
         monitor_cmd::ReadFileList, 1, 6000, 3},
        {"GetChallenge",
         [](MonitorSession& s) {
             std::array<std::uint8_t, 8> c{};
             return GetChallenge(s, c);
         },
         monitor_cmd::GetChallenge, 2, 2000, 3},
    };
    // With a silent terminal, each command sends its full number of tries, and the time taken is
    // between the timeout times the tries and 100 ms more per try.
    for (const Case& c : cases) {
        {
            LinkRig rig;
            rig.Open();
            ScriptedMonitor terminal(rig);
            MonitorSession s(rig.link, rig.context);
            EXPECT_EQ(c.run(s), result::NoReply) << c.name;
            EXPECT_EQ(terminal.requests.size(), static_cast<std::size_t>(c.tries)) << c.name;
            EXPECT_EQ(terminal.requests.at(0)[1], c.command) << c.name;
            EXPECT_GE(rig.clock.NowMs(), std::uint64_t{c.timeoutMs} * c.tries) << c.name;
            EXPECT_LT(rig.clock.NowMs(), std::uint64_t{c.timeoutMs + 100} * c.tries) << c.name;
        }
        // Status 3 tests a plain refusal, and 0xFF tests the special handling of status 255.
        for (std::uint8_t status : {std::uint8_t{3}, std::uint8_t{0xFF}}) {
            LinkRig rig;
            rig.Open();
            ScriptedMonitor terminal(rig);
            MonitorSession s(rig.link, rig.context);
            // The last try answers; a status of 255 arrives as 254, then becomes the refusal.
            terminal.Silence(c.tries - 1);
            terminal.Reply(status);
            // For commands whose refused value is 3, the result is the terminal's own status, or
            // TerminalStatus255 for a status of 255.
            const ResultCode asIs = status == 3 ? 3 : result::TerminalStatus255;
            EXPECT_EQ(c.run(s), c.refused == 3 ? asIs : c.refused)
                << c.name << " status " << int{status};
        }
    }
}

TEST_F(SessionTest, CommandFrames) {
    rig.Open();
    const std::array<std::uint8_t, 8> challenge = kChallenge;
    terminal.Reply(0);
    ASSERT_EQ(ProveSuperPassword(session, challenge, "12345"), result::Ok);
    Bytes proof(8);
    // The password's first eight characters, padded with 'F' when it is shorter.
    const MonitorKey key = {'1', '2', '3', '4', '5', 'F', 'F', 'F'};
    EXPECT_EQ(SuperPasswordKey("12345"), key);
    EXPECT_EQ(SuperPasswordKey("123456789"), (MonitorKey{'1', '2', '3', '4', '5', '6', '7', '8'}));
    DesBlock(challenge.data(), proof.data(), key.data(), DesMode::Encrypt);
    // The request is a frame of command 0x20 carrying the DES proof of the challenge under that
    // key.
    EXPECT_EQ(terminal.requests.back(), BuildFrame(0x20, proof));
    EXPECT_EQ(terminal.requests.back().size(), 13u);

    terminal.Reply(0);
    ASSERT_EQ(KeyData(session, 2, Bytes{0xA0, 0xA1, 0xA2}), result::Ok);
    // KeyData sends the record count byte, then the data, so the length is 4.
    EXPECT_EQ(Bytes(terminal.requests.back().begin(), terminal.requests.back().end() - 1),
              (Bytes{0x02, 0x21, 0x00, 0x04, 0x02, 0xA0, 0xA1, 0xA2}));

    terminal.Reply(0);
    ASSERT_EQ(FlashWrite(session, Bytes{0xB0, 0xB1}, 0x1800), result::Ok);
    // FlashWrite sends the address 0x1800 as two big-endian bytes, then the data.
    EXPECT_EQ(Bytes(terminal.requests.back().begin(), terminal.requests.back().end() - 1),
              (Bytes{0x02, 0x0C, 0x00, 0x04, 0x18, 0x00, 0xB0, 0xB1}));

    terminal.Reply(0);
    ASSERT_EQ(FlashErase(session, 0xABCD), result::Ok);
    // FlashErase sends only a two-byte big-endian argument.
    EXPECT_EQ(Bytes(terminal.requests.back().begin(), terminal.requests.back().end() - 1),
              (Bytes{0x02, 0x0F, 0x00, 0x02, 0xAB, 0xCD}));

    terminal.Reply(0);
    ASSERT_EQ(RebuildFileSystem(session), result::Ok);
    // RebuildFileSystem carries one data byte, 0x01; the check is 0x04 ^ 0x01 = 0x04... wait, the
    // check XORs command 0x04, length 0x00 0x01 and data 0x01, which gives 0x04.
    EXPECT_EQ(terminal.requests.back(), (Bytes{0x02, 0x04, 0x00, 0x01, 0x01, 0x04}));

    // The reply's data after the status is copied as the challenge.
    terminal.Reply(0, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8});
    std::array<std::uint8_t, 8> got{};
    ASSERT_EQ(GetChallenge(session, got), result::Ok);
    EXPECT_EQ(got, (std::array<std::uint8_t, 8>{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8}));
    EXPECT_EQ(terminal.requests.back(), (Bytes{0x02, 0x22, 0x00, 0x00, 0x22}));

    // A reply without the challenge bytes leaves none of its own bytes behind as a challenge.
    terminal.Reply(0, {0xD1, 0xD2});
    ASSERT_EQ(GetChallenge(session, got), result::Ok);
    // got held C1 to C8 before this call, so the zeros show that the array is cleared first and
    // not left over from the previous call.
    EXPECT_EQ(got, (std::array<std::uint8_t, 8>{0xD1, 0xD2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SessionTest, EndDownloadPurgesSendsAndPauses) {
    rig.Open();
    const std::size_t purges = rig.wire->purges.size();
    const std::uint64_t before = rig.clock.NowMs();
    EndDownload(session);
    ASSERT_EQ(rig.wire->purges.size(), purges + 1);
    // The purge flags 0x0C are passed to the wire unchanged.
    EXPECT_EQ(rig.wire->purges.back(), 0x0Cu);
    ASSERT_EQ(terminal.requests.size(), 1u);
    EXPECT_EQ(terminal.requests[0], (Bytes{0x02, 0x0E, 0x00, 0x00, 0x0E}));
    // Exactly 20 ms of simulated time pass after the request.
    EXPECT_EQ(rig.clock.NowMs() - before, 20u);
}

// ---- file list ----

Bytes Entry(std::uint8_t owner, std::uint8_t type, const std::string& name, std::uint32_t size) {
    // A 24-byte record: marker 0x7F, owner, type, a zero-padded name field at bytes 3 to 19, and a
    // big-endian size at bytes 20 to 23.
    Bytes e(24, 0);
    e[0] = 0x7F;
    e[1] = owner;
    e[2] = type;
    std::copy(name.begin(), name.end(), e.begin() + 3);
    e[20] = static_cast<std::uint8_t>(size >> 24);
    e[21] = static_cast<std::uint8_t>(size >> 16);
    e[22] = static_cast<std::uint8_t>(size >> 8);
    e[23] = static_cast<std::uint8_t>(size);
    return e;
}

TEST_F(SessionTest, ReadFileListEntries) {
    rig.Open();
    // The reply data starts with the entry count byte, here 2.
    Bytes body = {2};
    body = Concat(body, Entry(255, 5, "SysPara", 1632));
    // A 16-character name fills the field up to byte 18, leaving byte 19 as zero.
    body = Concat(body, Entry(3, 1, "ABCDEFGHIJKLMNOP", 0x012345));
    terminal.Reply(0, body);
    std::vector<TerminalFileEntry> entries;
    ASSERT_EQ(ReadFileList(session, entries), result::Ok);
    EXPECT_EQ(terminal.requests.at(0), (Bytes{0x02, 0x02, 0x00, 0x00, 0x02}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Owner(), 255);
    EXPECT_EQ(entries[0].Type(), 5);
    EXPECT_EQ(entries[0].Name(), "SysPara");
    EXPECT_EQ(entries[0].Size(), 1632u);
    EXPECT_EQ(entries[1].Name(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(entries[1].Owner(), 3);
    EXPECT_EQ(entries[1].Size(), 0x012345u);
}

TEST_F(SessionTest, ReadFileListCountWrapsAndIsClampedToTheReply) {
    struct Case {
        const char* name;
        std::uint8_t count;
        std::size_t entriesSent;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        // 256 entries: the count byte wraps to 0 and the length tells.
        {"256 wrapped", 0, 256, 256},
        {"count 0, few entries", 0, 3, 0},
        // More announced than carried: only the entries the reply holds.
        {"count above what came", 9, 4, 4},
        {"count 0 with more than 256 carried", 0, 300, 256},
        {"count below what came", 2, 5, 2},
    };
    for (const Case& c : cases) {
        LinkRig rig2;
        rig2.Open();
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        // The count byte comes first, and the entries carried follow it.
        Bytes body = {c.count};
        for (std::size_t i = 0; i < c.entriesSent; ++i)
            body =
                Concat(body, Entry(1, 4, "F" + std::to_string(i), static_cast<std::uint32_t>(i)));
        terminal2.Reply(0, body);
        std::vector<TerminalFileEntry> entries;
        ASSERT_EQ(ReadFileList(s, entries), result::Ok) << c.name;
        ASSERT_EQ(entries.size(), c.expected) << c.name;
        // Entries keep the order of the reply, starting with F0.
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].Name(), "F" + std::to_string(i)) << c.name;
    }
}

// ---- provisioning ----

TEST(ProvisionedKeys, ParsesTheKeyFileAndRefusesBadOnes) {
    // Covers '#' comments, a blank line, a CRLF ending, a tab separator, both letter cases in hex,
    // and the seven names A to F and BOOT.
    const std::string good =
        "# stand-ins\n"
        "A 0123456789ABCDEF\n"
        "B 1111111111111111\n"
        "\n"
        "C 2222222222222222\r\n"
        "D\t3333333333333333\n"
        "E 4444444444444444\n"
        "F fedcba9876543210\n"
        "BOOT 5555555555555555";
    const auto keys = ParseProvisionedKeys(good);
    ASSERT_TRUE(keys.has_value());
    // verify[0] is key A, verify[3] is D and verify[5] is F, which shows that the index follows
    // the letter and not the line order.
    EXPECT_EQ(keys->verify[0], (ProvisionedKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(keys->verify[3], (ProvisionedKey{0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
    EXPECT_EQ(keys->verify[5], (ProvisionedKey{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}));
    EXPECT_EQ(keys->boot, (ProvisionedKey{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));

    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        // Replaces only the first occurrence of from, so each bad text differs from the good one
        // in a single line.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::vector<std::string> bad = {
        replace("BOOT 5555555555555555", ""),                  // a key missing
        replace("B 1111111111111111", "A 1111111111111111"),   // a key twice
        replace("C 2222222222222222", "C 222222222222222"),    // 15 digits
        replace("C 2222222222222222", "C 22222222222222223"),  // 17 digits
        replace("E 4444444444444444", "E 44444444444444G4"),   // not hex
        replace("E 4444444444444444", "G 4444444444444444"),   // no such key
        replace("E 4444444444444444", "E"),                    // no value
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(ParseProvisionedKeys(text).has_value()) << text;
}

TEST(ProvisionedKeys, EmbeddedFileGivesSevenDistinctKeys) {
    // The embedded text must parse, and must give the same keys that EmbeddedKeys returns.
    const auto parsed = ParseProvisionedKeys(EmbeddedVerifyKeysText());
    ASSERT_TRUE(parsed.has_value());
    const ProvisionedKeys& keys = EmbeddedKeys();
    EXPECT_EQ(keys.verify, parsed->verify);
    EXPECT_EQ(keys.boot, parsed->boot);
    std::vector<ProvisionedKey> all(keys.verify.begin(), keys.verify.end());
    all.push_back(keys.boot);
    // After sorting, adjacent_find finds no equal neighbours, so all seven keys differ.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace dorvanes
