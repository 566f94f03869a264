/*
 * Drives the monitor framing code over the simulated link in LinkRig. It covers BuildFrame's byte
 * layout, ReceiveFrame's search for STX, its polling, length bounds and failure codes, and
 * MonitorExchange's purge, send and mapping of the reply's status byte. Times are read from the
 * rig's clock, so a test can assert the exact moment a receive gives up. A frame is STX 0x02, the
 * command, a big-endian two-byte length, the data and a check byte: five bytes of overhead in all.
 */
#include "monitor/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/link_rig.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using Bytes = std::vector<std::uint8_t>;

// A reply frame with `status` as data byte 0, followed by `rest`.
Bytes Reply(std::uint8_t command, std::uint8_t status, const Bytes& rest = {}) {
    // The status goes first, so data byte 0 is the byte MonitorExchange maps to a result.
    Bytes data{status};
    data.insert(data.end(), rest.begin(), rest.end());
    return BuildFrame(command, data);
}

// A frame whose length field says `length`, with that many data bytes and a right check byte.
Bytes FrameOfLength(std::size_t length) {
    // The values of the data bytes play no part; the tests only vary the length.
    return BuildFrame(0x31, Bytes(length, 0x5A));
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BuildFrame, EndOfDownloadFrameAndBigEndianLength) {
    // With no data both length bytes are zero, so the check byte equals the command.
    EXPECT_EQ(BuildFrame(0x0E, {}), (Bytes{0x02, 0x0E, 0x00, 0x00, 0x0E}));

    // 0x0102 is 258 bytes, chosen so the two length bytes differ and their order shows: the high
    // byte, 0x01, comes first.
    const Bytes data(0x0102, 0x00);
    const Bytes frame = BuildFrame(0x41, data);
    ASSERT_EQ(frame.size(), data.size() + kFrameOverhead);
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x02);
    // The check byte XORs the command and the length bytes; the data, all zero here, adds nothing.
    EXPECT_EQ(frame.back(), 0x41 ^ 0x01 ^ 0x02);
}

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.Open(); }

    int Receive(std::uint16_t capacity, std::uint32_t timeoutMs) {
        // capacity + 8 is exactly the largest frame ReceiveFrame takes: capacity + 3 data bytes
        // plus five bytes of overhead.
        buffer.assign(capacity + 8u, 0);
        return ReceiveFrame(rig.link, rig.context, buffer, capacity, timeoutMs);
    }
    ResultCode Exchange(std::uint16_t capacity = 16, std::uint32_t timeoutMs = 3000) {
        buffer.assign(capacity + 8u, 0);
        return MonitorExchange(rig.link, rig.context, request, buffer, capacity, timeoutMs);
    }
    void StopAt(std::uint64_t ms) {
        // The stop flag is raised at that point of rig time, not at once.
        rig.wire->At(ms, [this] { rig.context.stopRequested.store(1); });
    }
    std::uint64_t Now() { return rig.clock.NowMs(); }

    LinkRig rig;
    Bytes buffer;
    const Bytes request = BuildFrame(0x31, Bytes{'S', 'y', 's'});
};

TEST_F(FrameTest, ReplyAfterNoiseIsAccepted) {
    const Bytes reply = Reply(0x31, 0x00, {0x10, 0x20});
    // None of the noise bytes is STX, so all four are skipped and the buffer starts with the
    // reply.
    rig.wire->Arrive(5, Concat({0xFF, 0x13, 0x00, 0x7E}, reply));

    ASSERT_EQ(Receive(16, 3000), receive::Ok);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));
}

// Each STX poll waits 50 ms; the count is the timeout in 50 ms steps, rounded up.
TEST_F(FrameTest, NoStxAfterAllPollsOnAQuietLine) {
    struct Case {
        std::uint32_t timeoutMs;
        std::uint64_t endsAtMs;
    };
    // Polls = ceil(timeout / 50): 125 ms takes three polls and ends at 150, 1 ms still takes one
    // whole poll, and 0 takes none.
    for (const Case c : {Case{0, 0}, Case{1, 50}, Case{100, 100}, Case{125, 150}, Case{3000, 3000},
                         Case{65000, 65000}}) {
        SCOPED_TRACE(c.timeoutMs);
        const std::uint64_t start = Now();
        EXPECT_EQ(Receive(16, c.timeoutMs), receive::NoStx);
        EXPECT_EQ(Now() - start, c.endsAtMs);
    }
}

TEST_F(FrameTest, ZeroTimeoutReadsNothing) {
    rig.wire->Arrive(0, Reply(0x31, 0x00));
    // Even with a reply already waiting, a zero timeout makes no read at all.
    EXPECT_EQ(Receive(16, 0), receive::NoStx);
    EXPECT_EQ(rig.wire->reads, 0);
}

TEST_F(FrameTest, LengthUpToCapacityPlusThreeIsTaken) {
    // With capacity 10, length 13 = 10 + 3 is taken and 14 is TooLong; the second frame is timed
    // after the first receive ended.
    rig.wire->Arrive(5, FrameOfLength(13));
    EXPECT_EQ(Receive(10, 3000), receive::Ok);

    rig.wire->Arrive(Now() + 5, FrameOfLength(14));
    EXPECT_EQ(Receive(10, 3000), receive::TooLong);
}

TEST_F(FrameTest, TooLongReplyFailsTheExchangeAsNoReply) {
    rig.wire->Arrive(5, FrameOfLength(14));
    // At the exchange level, a TooLong receive is reported as NoReply.
    EXPECT_EQ(Exchange(10), result::NoReply);
}

// A reply cut short fails 500 ms after the read that came up empty began, with the code of
// what is missing. The bytes trickle in 40 ms apart: 5, 45, 85, ...
TEST_F(FrameTest, CutShortReplies) {
    const Bytes full = Reply(0x31, 0x00, {0x11, 0x22});  // length 3
    struct Case {
        const char* what;
        std::size_t bytesSent;
        int code;
        std::uint64_t endsAtMs;
    };
    // The full reply is eight bytes. With six sent, the last arrives at 5 + 40 × 5 = 205, the next
    // read finds nothing and fails at 705. With one sent, only STX comes, at 5, so the command
    // read fails at 505.
    for (const Case c : {Case{"no command", 1, receive::NoCommand, 505},
                         Case{"no length", 2, receive::Missing, 545},
                         // both length bytes are one read, timed from the first
                         Case{"half a length", 3, receive::Missing, 545},
                         Case{"no data", 4, receive::Missing, 625},
                         Case{"part of the data", 6, receive::Missing, 705},
                         Case{"no check byte", 7, receive::Missing, 745}}) {
        SCOPED_TRACE(c.what);
        const std::uint64_t start = Now();
        for (std::size_t i = 0; i < c.bytesSent; ++i) {
            rig.wire->Arrive(start + 5 + 40 * i, {full[i]});
        }
        EXPECT_EQ(Receive(16, 3000), c.code);
        EXPECT_EQ(Now() - start, c.endsAtMs);
    }
}

TEST_F(FrameTest, WrongCheckByteShowsErrorFiveOnceAndFailsTheExchange) {
    Bytes reply = Reply(0x31, 0x00, {0x01});
    // Flipping one bit makes the check byte wrong while the frame stays complete.
    reply.back() ^= 0x40;
    rig.wire->Arrive(5, reply);

    EXPECT_EQ(Exchange(), result::NoReply);
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, "error 5");
    EXPECT_EQ(rig.host.messages[0].caption, "");
}

TEST_F(FrameTest, ExchangePurgesSendsAndMapsTheStatus) {
    struct Case {
        std::uint8_t status;
        ResultCode expected;
    };
    // Statuses pass through as results, except 28, which becomes Stopped, and 255, which has its
    // own code.
    for (const Case c : {Case{0, 0}, Case{7, 7}, Case{28, result::Stopped},
                         Case{255, result::TerminalStatus255}}) {
        SCOPED_TRACE(int{c.status});
        rig.wire->purges.clear();
        rig.wire->writes.clear();
        rig.wire->Arrive(Now() + 5, Reply(0x31, c.status));

        EXPECT_EQ(Exchange(), c.expected);
        ASSERT_FALSE(rig.wire->purges.empty());
        // The first purge clears both directions before anything is sent.
        EXPECT_EQ(rig.wire->purges[0], kPurgeTxClear | kPurgeRxClear);
        Bytes sent;
        // The request may leave in several writes, so they are joined before comparing.
        for (const auto& w : rig.wire->writes)
            sent = Concat(sent, w.bytes);
        EXPECT_EQ(sent, request);
    }
}

TEST_F(FrameTest, StaleBytesBeforeTheRequestArePurged) {
    // This reply arrives at time 0, before the exchange purges, so its status 7 is discarded and
    // the later status 0 gives Ok.
    rig.wire->Arrive(0, Reply(0x31, 0x07));  // left over from an earlier command
    rig.wire->Arrive(5, Reply(0x31, 0x00));
    EXPECT_EQ(Exchange(), result::Ok);
}

TEST_F(FrameTest, StopWhileWaitingForStxEndsWithinOnePoll) {
    // A stop at 120 ms falls inside the poll from 100 to 150, so the exchange must end by 170.
    StopAt(120);
    EXPECT_EQ(Exchange(16, 3000), result::Stopped);
    EXPECT_GE(Now(), 120u);
    EXPECT_LE(Now(), 120u + 50u);
}

TEST_F(FrameTest, StopWhileWaitingForDataIsAStopNotAMissingByte) {
    const Bytes reply = Reply(0x31, 0x00, {0x01, 0x02});
    // Five bytes reach through the status byte, so the receive is waiting on data when the stop
    // comes at 200; it must report Stopped, not Missing.
    rig.wire->Arrive(5, Bytes(reply.begin(), reply.begin() + 5));
    StopAt(200);
    EXPECT_EQ(Receive(16, 3000), receive::Stopped);
    EXPECT_LE(Now(), 200u + 10u);
}

TEST_F(FrameTest, ReplyLongerThanASmallBufferNeverWritesPastIt) {
    constexpr std::size_t kBufferSize = 12;  // room for 4 data bytes and the 3 extra
    constexpr std::uint8_t kGuard = 0xA5;
    struct Case {
        std::size_t length;
        int code;
    };
    for (const Case c :
         {Case{7, receive::Ok}, Case{8, receive::TooLong}, Case{200, receive::TooLong}}) {
        SCOPED_TRACE(c.length);
        std::array<std::uint8_t, kBufferSize + 32> memory;
        memory.fill(kGuard);
        rig.wire->Arrive(Now() + 5, FrameOfLength(c.length));

        // The caller claims a capacity of 100 data bytes for a 12-byte buffer.
        EXPECT_EQ(
            ReceiveFrame(rig.link, rig.context, std::span(memory).first(kBufferSize), 100, 3000),
            c.code);
        // The guard bytes beyond the 12-byte span must be untouched.
        EXPECT_TRUE(std::all_of(memory.begin() + kBufferSize, memory.end(),
                                [](std::uint8_t b) { return b == kGuard; }));
        // Drops the unread bytes of a refused frame so the next case starts on a clear line.
        rig.link.LinkPurge(kPurgeRxClear);
    }
}

TEST_F(FrameTest, BufferTooSmallForAnyFrameTakesNothing) {
    rig.wire->Arrive(0, Reply(0x31, 0x00));
    std::array<std::uint8_t, 7> small{};
    EXPECT_EQ(ReceiveFrame(rig.link, rig.context, small, 0, 3000), receive::TooLong);
    // The refusal comes before any read from the line.
    EXPECT_EQ(rig.wire->reads, 0);
}

TEST_F(FrameTest, HungUpLineFailsFastInsteadOfWaitingEveryPoll) {
    rig.wire->HangUpAt(0);
    EXPECT_EQ(Exchange(16, 3000), result::NoReply);
    // A hung-up line ends the exchange at time 0 with a single message, instead of polling through
    // the 3000 ms timeout.
    EXPECT_EQ(rig.host.messages.size(), 1u);  // the link's one receive-failure message
    EXPECT_EQ(Now(), 0u);
}

}  // namespace
}  // namespace dorvanes
