// The base station's bytes (frames, write parameters, read answers) and the waits of a request,
// on a scripted line with a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base_frame.h"
#include "base/base_params.h"
#include "base/base_request.h"
#include "support/link_rig.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using Bytes = std::vector<std::uint8_t>;

// Arguments follow BaseChoice's field order: usage, Setup entry, modem mode, rate entry, format
// entry. kNoEntry leaves a list unchosen.
BaseChoice Choice(BaseUsage usage, int setup, ModemMode mode, int baud, int format) {
    return BaseChoice{usage, setup, mode, baud, format};
}

// What the station answers a read after `write`: 1 (set by a tool), then its parameter bytes.
Bytes AnswerTo(const Bytes& write) {
    // The writes shown begin with 0x09. Only that byte is replaced, so the parameter bytes come
    // back exactly as written.
    Bytes answer = write;
    answer[0] = 0x01;
    return answer;
}

TEST(BaseBytes, RequestsGoOutAsTheStationExpects) {
    // Worked frame: STX 0x02, length 0x00 0x01, the data byte 0x08, ETX 0x03, then the check 0x0A.
    // The check is 0x00^0x01^0x08^0x03, the XOR of every byte from the length through the ETX.
    EXPECT_EQ(BuildBaseFrame(BaseReadRequest()), (Bytes{0x02, 0x00, 0x01, 0x08, 0x03, 0x0A}));

    const auto nac = BuildBaseWrite(Choice(BaseUsage::Nac, 3, ModemMode::Sync, 1, kNoEntry));
    ASSERT_TRUE(nac);
    EXPECT_EQ(*nac, (Bytes{0x09, 0x01, 0x00, 0x01, 0xC2, 0x00, 0x00, 0x02, 0x20, 0x0A, 0x64, 0x0A,
                           0x27, 0x00, 0x01, 0x00, 0x00, 0x00}));
    const Bytes frame = BuildBaseFrame(*nac);
    // 18 data bytes plus the STX, two length bytes, ETX and check make 23. The length bytes 0x00
    // 0x18 read as decimal digit pairs, giving 18.
    ASSERT_EQ(frame.size(), 23u);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[2], 0x18);
    EXPECT_EQ(frame[21], 0x03);
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < 22; ++i)
        check ^= frame[i];
    EXPECT_EQ(frame[22], check);

    // Bytes 2 to 5 hold the rate big-endian: the Nac write's 0x0001C200 is 115200, and 0x0000E100
    // is 57600. Byte 15 holds the rate entry plus one in its high half (0 for none) and the format
    // entry in its low half, so 0x54 is rate 4, format 4.
    const auto test = BuildBaseWrite(Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 4, 4));
    ASSERT_TRUE(test);
    EXPECT_EQ((*test)[1], 0x00);
    EXPECT_EQ((*test)[12], 0x87);
    EXPECT_EQ((*test)[13], 0x00);
    EXPECT_EQ((*test)[15], 0x54);
    // No "Setup:" entry: 57600 goes out.
    EXPECT_EQ(Bytes(test->begin() + 2, test->begin() + 6), (Bytes{0x00, 0x00, 0xE1, 0x00}));

    const auto remote = BuildBaseWrite(BaseUsageChoice(BaseUsage::RemoteDownload));
    ASSERT_TRUE(remote);
    EXPECT_EQ((*remote)[13], 0xF0);
    EXPECT_EQ((*remote)[15], 0x70);  // 14400, 8,N,1

    // Default sends 0x09 followed by seventeen 0xFF bytes, carrying no parameters.
    Bytes defaults(18, 0xFF);
    defaults[0] = 0x09;
    EXPECT_EQ(BuildBaseWrite(BaseUsageChoice(BaseUsage::Default)), defaults);

    // Length bytes are two decimal digits each: 0x01 0x23 means 123, and a 123-byte body is framed
    // that way.
    EXPECT_EQ(BaseFrameLength(0x01, 0x23), 123u);
    EXPECT_EQ(BaseFrameLength(0x00, 0x18), 18u);
    const Bytes long123 = BuildBaseFrame(Bytes(123, 0x00));
    EXPECT_EQ(long123[1], 0x01);
    EXPECT_EQ(long123[2], 0x23);
}

// A hurried technician's choices: each is refused, so nothing would go out.
TEST(BaseBytes, WritesMissingOrDisallowedValuesAreRefused) {
    const struct {
        const char* what;
        BaseChoice choice;
    } cases[] = {
        {"Sync without a rate", Choice(BaseUsage::Nac, 2, ModemMode::Sync, kNoEntry, kNoEntry)},
        {"Async without a format",
         Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 6, kNoEntry)},
        {"Async without a rate", Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, kNoEntry, 0)},
        {"no mode", Choice(BaseUsage::Nac, 2, ModemMode::None, 1, kNoEntry)},
        {"Sync 4800", Choice(BaseUsage::Nac, 2, ModemMode::Sync, 2, kNoEntry)},
        {"a format in Sync", Choice(BaseUsage::Nac, 2, ModemMode::Sync, 1, 4)},
        {"Remote with a Setup", Choice(BaseUsage::RemoteDownload, 0, ModemMode::Async, 6, 0)},
        {"Test with a Setup", Choice(BaseUsage::Test, 1, ModemMode::Async, 6, 0)},
        {"Remote in Sync",
         Choice(BaseUsage::RemoteDownload, kNoEntry, ModemMode::Sync, 1, kNoEntry)},
        {"rate past the list", Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 7, 0)},
        {"format past the list", Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 6, 6)},
        {"Setup past the list", Choice(BaseUsage::Nac, 4, ModemMode::Sync, 1, kNoEntry)},
        {"Default with a mode", Choice(BaseUsage::Default, kNoEntry, ModemMode::Sync, 1, kNoEntry)},
    };
    // A refusal is an empty optional, checked case by case with its description in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(BuildBaseWrite(c.choice));
    }
}

TEST(BaseBytes, ModemModeClicksKeepOrChooseTheRate) {
    BaseChoice c = BaseUsageChoice(BaseUsage::Test);  // Async 14400 8,N,1
    // Sync on top of the Async 14400 choice leaves rate entry 1 and clears the format. Going back
    // to Async keeps a chosen rate (entry 0) and sets format 0. It picks entry 6 only when no rate
    // is set.
    ClickBaseModemMode(c, ModemMode::Sync);
    EXPECT_EQ(c, Choice(BaseUsage::Test, kNoEntry, ModemMode::Sync, 1, kNoEntry));
    c.modemBaud = 0;
    ClickBaseModemMode(c, ModemMode::Async);
    EXPECT_EQ(c, Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 0, 0));
    c.modemBaud = kNoEntry;
    ClickBaseModemMode(c, ModemMode::Async);
    EXPECT_EQ(c.modemBaud, 6);
    // The mode alone, as a read answer sets it, chooses no rate.
    BaseChoice d = BaseUsageChoice(BaseUsage::Test);
    SetBaseModemMode(d, ModemMode::Sync);
    EXPECT_EQ(d.modemBaud, kNoEntry);
}

// What a read answer shows: every writable choice comes back as it was written.
TEST(BaseAnswer, AWrittenChoiceReadsBackAsWritten) {
    const BaseChoice choices[] = {
        Choice(BaseUsage::Nac, 3, ModemMode::Sync, 1, kNoEntry),
        Choice(BaseUsage::Nac, 0, ModemMode::Sync, 0, kNoEntry),
        Choice(BaseUsage::Nac, 1, ModemMode::Async, 5, 2),
        Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 4, 4),
        Choice(BaseUsage::Test, kNoEntry, ModemMode::Sync, 1, kNoEntry),
        BaseUsageChoice(BaseUsage::RemoteDownload),
        BaseUsageChoice(BaseUsage::Default),
    };
    for (const BaseChoice& c : choices) {
        SCOPED_TRACE(testing::Message() << "usage " << int(c.usage) << " baud " << c.modemBaud);
        const auto write = BuildBaseWrite(c);
        ASSERT_TRUE(write);
        Bytes answer = AnswerTo(*write);
        // A Default answer is marked by 0x00 in byte 0 instead of the 0x01 that other answers
        // carry.
        if (c.usage == BaseUsage::Default) answer[0] = 0x00;
        EXPECT_EQ(ApplyBaseParameters(answer), c);
    }
}

TEST(BaseAnswer, FieldsTheWriteNeverSetsAndBrokenAnswers) {
    Bytes nac = AnswerTo(*BuildBaseWrite(Choice(BaseUsage::Nac, 3, ModemMode::Sync, 1, kNoEntry)));
    // The rate bytes become 0x00010000, which matches no Setup entry. The Setup reads back as
    // kNoEntry while the mode and rate entry stay.
    nac[4] = 0x00;  // a rate no "Setup:" entry has
    EXPECT_EQ(ApplyBaseParameters(nac),
              Choice(BaseUsage::Nac, kNoEntry, ModemMode::Sync, 1, kNoEntry));

    // Remote Download shows its own values whatever the modem bytes say.
    Bytes remote = nac;
    remote[12] = 0x07;
    remote[13] = 0xF0;
    EXPECT_EQ(ApplyBaseParameters(remote), BaseUsageChoice(BaseUsage::RemoteDownload));

    // Async with no rate in byte 15: the usage's own rate stays, the format is taken.
    Bytes async = AnswerTo(*BuildBaseWrite(BaseUsageChoice(BaseUsage::Test)));
    async[15] = 0x03;
    EXPECT_EQ(ApplyBaseParameters(async),
              Choice(BaseUsage::Test, kNoEntry, ModemMode::Async, 6, 3));

    // A Default answer needs one byte.
    EXPECT_EQ(ApplyBaseParameters(Bytes{0x00}), BaseUsageChoice(BaseUsage::Default));

    Bytes pastRates = async;
    pastRates[15] = 0x80;  // rate entry 7
    Bytes pastFormats = async;
    pastFormats[15] = 0x16;  // format entry 6
    // Each of these is refused: an empty answer, 15 bytes (byte 15 is needed), rate entry 7 and
    // format entry 6, both past their lists.
    const Bytes broken[] = {{}, Bytes(nac.begin(), nac.begin() + 15), pastRates, pastFormats};
    for (const Bytes& b : broken) {
        SCOPED_TRACE(testing::Message() << b.size() << " bytes");
        EXPECT_FALSE(ApplyBaseParameters(b));
    }
    // A 123-byte answer holds the same fields.
    Bytes long123 = nac;
    // Bytes past the 18 parameter bytes are ignored.
    long123.resize(123, 0x00);
    EXPECT_EQ(ApplyBaseParameters(long123), ApplyBaseParameters(nac));
}

class BaseLineTest : public ::testing::Test {
  protected:
    BaseLineTest() { rig.Open(); }

    ResultCode Receive() { return ReceiveBaseFrame(rig.link, rig.context, data); }
    void StopAt(std::uint64_t ms) {
        // The stop flag is set when the virtual clock reaches ms, which lets a test end a wait
        // part-way.
        rig.wire->At(ms, [this] { rig.context.stopRequested.store(1); });
    }

    LinkRig rig;
    Bytes data;
};

TEST_F(BaseLineTest, FramesAfterNoiseAndTheFortyReadsForTheStx) {
    const Bytes answer = AnswerTo(*BuildBaseWrite(BaseUsageChoice(BaseUsage::Test)));
    struct Case {
        std::size_t noise;
        std::uint8_t etx;
        ResultCode expected;
    };
    for (const Case c :
         {Case{0, 0x03, 0}, Case{39, 0x03, 0}, Case{40, 0x03, 255}, Case{0, 0x7E, 0}}) {
        SCOPED_TRACE(testing::Message() << c.noise << " noise bytes, ETX " << int{c.etx});
        LinkRig line;
        line.Open();
        Bytes bytes(c.noise, 0xA5);
        Bytes frame = BuildBaseFrame(answer);
        frame[frame.size() - 2] = c.etx;
        frame.back() ^= 0x03 ^ c.etx;  // the check byte counts the ETX as sent
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        line.wire->Arrive(5, bytes);
        EXPECT_EQ(ReceiveBaseFrame(line.link, line.context, data), c.expected);
        // On any failure the data comes back empty.
        EXPECT_EQ(data, c.expected == 0 ? answer : Bytes{});
    }
}

TEST_F(BaseLineTest, AnAnswerLongerThanTheAreaIsRefusedUnread) {
    // 123 data bytes fit; 196 do not, and the tool stops reading after the length bytes.
    rig.wire->Arrive(5, BuildBaseFrame(Bytes(123, 0x42)));
    ASSERT_EQ(Receive(), 0);
    EXPECT_EQ(data.size(), 123u);

    rig.wire->Arrive(100, BuildBaseFrame(Bytes(196, 0x42)));
    EXPECT_EQ(Receive(), 255);
    EXPECT_TRUE(data.empty());
    // Unread counts the 196 body bytes plus the ETX and check. So only the STX and the two length
    // bytes were taken.
    EXPECT_EQ(rig.wire->Unread(), 196u + 2);
}

TEST_F(BaseLineTest, MissingBytesAndWrongChecks) {
    const Bytes frame = BuildBaseFrame(Bytes{0x09});
    Bytes badCheck = frame;
    badCheck.back() ^= 0x40;
    // The cases are: the check byte missing, only the STX and first length byte, and a flipped
    // check bit. Each ends 255.
    const Bytes cases[] = {Bytes(frame.begin(), frame.end() - 1),
                           Bytes(frame.begin(), frame.begin() + 2), badCheck};
    std::uint64_t at = 5;
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
        rig.wire->Arrive(at, bytes);
        EXPECT_EQ(Receive(), 255);
        // The next bytes arrive 5 ms after the clock has moved past this failure's waits, so the
        // previous Receive cannot pick them up.
        at = rig.clock.NowMs() + 5;
    }
    // Nothing at all: the forty reads of 50 ms.
    const std::uint64_t start = rig.clock.NowMs();
    EXPECT_EQ(Receive(), 255);
    // Forty reads of 50 ms give at least 2000 ms and less than 2050.
    EXPECT_GE(rig.clock.NowMs() - start, 40u * 50);
    EXPECT_LT(rig.clock.NowMs() - start, 41u * 50);
}

// Stop ends every wait as a Stop: for the STX, and (where the base station's own protocol
// reported a line fault) inside the frame's body.
TEST_F(BaseLineTest, StopInAnyWaitIsAStop) {
    StopAt(500);
    EXPECT_EQ(Receive(), 28);
    EXPECT_LT(rig.clock.NowMs(), 600u);

    LinkRig body;
    body.Open();
    const Bytes frame = BuildBaseFrame(Bytes(20, 0x11));
    // Only 10 of the 25 frame bytes arrive, so at 60 ms the read is waiting inside the body when
    // Stop comes. It still returns 28 rather than 255.
    body.wire->Arrive(5, Bytes(frame.begin(), frame.begin() + 10));
    body.wire->At(60, [&] { body.context.stopRequested.store(1); });
    EXPECT_EQ(ReceiveBaseFrame(body.link, body.context, data), 28);
}

// A station on the scripted line: answers each 0xB8 from the `answerFrom`th on with 0xC8, the
// access phrase with 0xC9 when `grant`, and a read request with `answer`.
struct ScriptedStation {
    explicit ScriptedStation(LinkRig& r) : rig(r) {
        rig.wire->onWrite = [this](std::span<const std::uint8_t> bytes) { Take(bytes); };
    }

    void Take(std::span<const std::uint8_t> bytes) {
        const std::uint64_t now = rig.clock.NowMs();
        for (std::uint8_t b : bytes) {
            written.push_back(b);
            // Every handshake byte is counted. From the answerFrom-th on, each gets 0xC8 two
            // virtual milliseconds later.
            if (b == kBaseHandshake && ++knocks >= answerFrom) rig.wire->Arrive(now + 2, {0xC8});
        }
        // Matching against everything written so far finds the phrase and the request frame even
        // when they are split across writes.
        if (grant && EndsWith(Bytes(kBaseAccessPhrase, kBaseAccessPhrase + 15)))
            rig.wire->Arrive(now + 3, {0xC9});
        if (EndsWith(BuildBaseFrame(BaseReadRequest())))
            rig.wire->Arrive(now + 20, BuildBaseFrame(answer));
    }
    bool EndsWith(const Bytes& tail) const {
        return written.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), written.end() - static_cast<long>(tail.size()));
    }

    LinkRig& rig;
    Bytes written;
    unsigned knocks = 0;
    unsigned answerFrom = 1;
    bool grant = true;
    // The default answer is the Test usage's preset, so a read yields
    // BaseUsageChoice(BaseUsage::Test).
    Bytes answer = AnswerTo(*BuildBaseWrite(BaseUsageChoice(BaseUsage::Test)));
};

class BaseRequestTest : public ::testing::Test {
  protected:
    BaseRequestTest() { session.portName = "COM1"; }

    LinkRig rig;
    // It is declared after rig, so it is built after it and can hook rig's wire. The session uses
    // the same link and context.
    ScriptedStation station{rig};
    BaseSession session{rig.link, rig.context};
};

TEST(BaseRequest, HandshakeRoundsThenAccessRounds) {
    struct Case {
        unsigned answerFrom;
        bool grant;
        ResultCode expected;
        unsigned knocks;
    };
    // Knocks are capped at 2000. An answer from the 2000th still succeeds, while from the 2001st
    // the request ends 11 after at least 2000 waits of 50 ms. Without the grant it ends 29 after
    // one knock.
    for (const Case c : {Case{1, true, 0, 1}, Case{2000, true, 0, 2000}, Case{2001, true, 11, 2000},
                         Case{1, false, 29, 1}}) {
        SCOPED_TRACE(testing::Message() << "0xC8 from the " << c.answerFrom << "th");
        LinkRig rig;
        ScriptedStation station(rig);
        station.answerFrom = c.answerFrom;
        station.grant = c.grant;
        BaseSession session(rig.link, rig.context);
        session.portName = "COM1";
        std::optional<BaseChoice> read;
        const std::uint64_t start = rig.clock.NowMs();
        EXPECT_EQ(RunBaseRequest(session, BaseReadRequest(), &read), c.expected);
        EXPECT_EQ(station.knocks, c.knocks);
        EXPECT_EQ(session.baseVerified, c.expected == 0);
        ASSERT_EQ(rig.wire->opens.size(), 1u);
        // Each request opens the port once, at 9600.
        EXPECT_EQ(rig.wire->opens[0].baud, 9600u);
        if (c.expected == 11) {
            EXPECT_GE(rig.clock.NowMs() - start, 2000u * 50);
        }
        if (c.expected == 29) {
            // 150 waits of 10 ms for the 0xC9, and no request frame after them.
            EXPECT_GE(rig.clock.NowMs() - start, 150u * 10);
            // These are one handshake byte plus 16 bytes of the access round.
            EXPECT_EQ(station.written.size(), 1u + 16);
            EXPECT_EQ(rig.host.statuses,
                      (std::vector<std::string>{kBaseHandshaking, kBaseVerifying}));
        }
        if (c.expected == 0) {
            EXPECT_EQ(read, BaseUsageChoice(BaseUsage::Test));
            EXPECT_EQ(rig.host.Status(), kBaseWaiting);
        }
    }
}

TEST_F(BaseRequestTest, AReadKeepsTheVerificationAndAWriteOrAFailureDropsIt) {
    ASSERT_EQ(RunBaseRequest(session, BaseReadRequest()), 0);
    EXPECT_TRUE(session.baseVerified);
    rig.link.LinkClose();
    rig.host.statuses.clear();
    // The second read after closing the link keeps the verification: no new handshake byte goes
    // out and only the waiting status is shown.
    ASSERT_EQ(RunBaseRequest(session, BaseReadRequest()), 0);
    EXPECT_EQ(station.knocks, 1u);
    EXPECT_EQ(rig.host.statuses, std::vector<std::string>{kBaseWaiting});

    // An answer too short for its fields: no choice, and the next request shakes hands again.
    station.answer.resize(10);
    std::optional<BaseChoice> read;
    // A 10-byte answer is too short for the fields. The request fails with 255, leaves read empty
    // and drops the verification.
    EXPECT_EQ(RunBaseRequest(session, BaseReadRequest(), &read), 255);
    EXPECT_FALSE(read);
    EXPECT_FALSE(session.baseVerified);
}

TEST_F(BaseRequestTest, StopDuringTheHandshake) {
    station.answerFrom = 100000;
    rig.wire->At(1000, [this] { rig.context.stopRequested.store(1); });
    EXPECT_EQ(RunBaseRequest(session, BaseReadRequest()), 28);
    // Stop at 1000 ms with 50 ms handshake waits allows at most 20 completed rounds plus the one
    // in progress.
    EXPECT_LE(station.knocks, 21u);
    EXPECT_FALSE(session.baseVerified);
}

}  // namespace
}  // namespace dorvanes
