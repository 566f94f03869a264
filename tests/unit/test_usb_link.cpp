// The USB side of the TerminalLink on scripted pipes: the receive stage, writes, opening with
// its searches, closing, and what the operator is told.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "support/link_rig.h"
#include "support/scripted_pipes.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedPipes;
using Bytes = std::vector<std::uint8_t>;

// A link on scripted pipes, with the job's clock, host and stop flag.
struct UsbRig {
    UsbRig() {
        auto owned = std::make_unique<ScriptedPipes>(rig.clock);
        pipes = owned.get();
        rig.link.SetUsbPipes(std::move(owned));
    }
    int Connect() { return rig.link.LinkConnect("COM1", 115200, true); }
    Bytes Receive(std::size_t wanted, std::uint32_t budget) {
        Bytes got(wanted, 0);
        const std::uint32_t n = rig.link.LinkReceive(got, budget);
        got.resize(n);
        return got;
    }

    LinkRig rig;
    ScriptedPipes* pipes = nullptr;  // owned by the link
};

// Each case: what the pipe reads bring, then the requests made one after another (with their
// budgets) and what each delivers.
TEST(UsbLinkTest, TheStageDeliversExactlyTheBytesAskedForOrNone) {
    struct Request {
        std::size_t n;
        std::uint32_t budget;
        Bytes delivered;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> pipeReads;
        std::vector<Request> requests;
        std::size_t pipeReadsMade;
    };
    const Bytes abcde{'a', 'b', 'c', 'd', 'e'};
    for (const Case& c : {
             Case{"two 1-byte reads from one 2-byte pipe read",
                  {{'x', 'y'}},
                  {{1, 0, {'x'}}, {1, 0, {'y'}}},
                  1},
             // The Part empties the stage here and loses the three bytes.
             Case{"4 bytes asked with 3 held: topped up from the pipe",
                  {{'a', 'b', 'c', 'd', 'e'}, {'f'}, {'g'}},
                  {{2, 0, {'a', 'b'}}, {4, 0, {'c', 'd', 'e', 'f'}}, {1, 0, {'g'}}},
                  3},
             Case{"4 bytes asked with 3 held and nothing more: none, and the 3 kept",
                  {abcde},
                  {{2, 0, {'a', 'b'}}, {4, 2, {}}, {3, 0, {'c', 'd', 'e'}}},
                  1 + 3},
             Case{"a request gathered from several pipe reads",
                  {{'a'}, {'b', 'c'}, {'d'}},
                  {{4, 0, {'a', 'b', 'c', 'd'}}},
                  3},
             Case{"a request larger than the stage: none, nothing read or lost",
                  {{'a', 'b'}},
                  {{1, 0, {'a'}}, {1025, 5, {}}, {1, 0, {'b'}}},
                  1},
         }) {
        SCOPED_TRACE(c.what);
        UsbRig t;
        ASSERT_EQ(t.Connect(), 1);
        for (const Bytes& b : c.pipeReads)
            t.pipes->Bring(b);
        for (const Request& r : c.requests)
            EXPECT_EQ(t.Receive(r.n, r.budget), r.delivered);
        EXPECT_EQ(t.pipes->reads.size(), c.pipeReadsMade);
        EXPECT_TRUE(t.rig.host.messages.empty());
    }
}

TEST(UsbLinkTest, PipeReadsAskForAtMost512BytesAndNeverMoreThanTheStageHoldsRoomFor) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->Bring(Bytes(3, 0x11));
    t.pipes->Bring(Bytes(512, 0x22));
    t.pipes->Bring(Bytes(509, 0x33));
    t.pipes->Bring(Bytes(7, 0x44));
    // 3 held, then a 1024-byte request fills the stage to the last byte.
    EXPECT_EQ(t.Receive(1, 0).size(), 1u);
    const Bytes whole = t.Receive(1024, 0);
    ASSERT_EQ(whole.size(), 1024u);
    EXPECT_EQ(whole.front(), 0x11);
    EXPECT_EQ(whole.back(), 0x44);

    std::vector<std::size_t> asked;
    for (const auto& r : t.pipes->reads)
        asked.push_back(r.asked);
    // 2 held before the second read, 514 before the third, 1023 before the fourth.
    EXPECT_EQ(asked, (std::vector<std::size_t>{512, 512, 510, 1}));
}

TEST(UsbLinkTest, TheTimeoutIsABudgetOfEmptyReads) {
    for (std::uint32_t budget : {0u, 1u, 5u, 300u}) {
        SCOPED_TRACE(budget);
        UsbRig t;
        ASSERT_EQ(t.Connect(), 1);
        const std::uint64_t start = t.rig.clock.NowMs();
        EXPECT_TRUE(t.Receive(1, budget).empty());
        // Empty reads numbered 0 .. budget, each waiting one millisecond.
        ASSERT_EQ(t.pipes->reads.size(), budget + 1);
        for (const auto& r : t.pipes->reads)
            EXPECT_EQ(r.waitMs, UsbStage::kEmptyReadMs);
        EXPECT_EQ(t.rig.clock.NowMs() - start, budget + 1);
    }
}

TEST(UsbLinkTest, BytesATransferBroughtBeforeItsTimeoutAreReceived) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->Bring({'o', 'k'}, kUsbErrorTimeout);
    // A budget of 0 allows no empty read: the bytes must not count as one.
    EXPECT_EQ(t.Receive(2, 0), (Bytes{'o', 'k'}));
    EXPECT_EQ(t.pipes->reads.size(), 1u);
}

TEST(UsbLinkTest, StopEndsAReceiveAtTheNextPipeRead) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->afterRead = [&t] {
        if (t.pipes->reads.size() == 3) t.rig.context.stopRequested = 1;
    };
    EXPECT_TRUE(t.Receive(4, 60000).empty());
    EXPECT_EQ(t.pipes->reads.size(), 3u);

    t.rig.context.stopRequested = 0;
    t.pipes->afterRead = nullptr;
    t.pipes->Bring({1, 2, 3, 4});
    EXPECT_EQ(t.Receive(4, 0), (Bytes{1, 2, 3, 4}));
}

TEST(UsbLinkTest, AFailedReadIsReportedOnceWithLibusbStatusAndBytesAndClosesTheReadPipe) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->Bring({'a'});
    t.pipes->Bring({'b', 'c', 'd'}, kUsbErrorNoDevice);  // unplugged mid-transfer
    EXPECT_TRUE(t.Receive(8, 100).empty());
    ASSERT_EQ(t.rig.host.messages.size(), 1u);
    EXPECT_EQ(t.rig.host.messages[0].caption, "ERROR");
    EXPECT_EQ(t.rig.host.messages[0].text, "Failed to receive data[Error Code=-4:3]!");
    EXPECT_FALSE(t.pipes->IsPipeOpen(UsbPipe::Read));
    EXPECT_TRUE(t.pipes->IsPipeOpen(UsbPipe::Write));

    // Later receives end at once: no pipe read, no second message, no spin.
    const std::size_t reads = t.pipes->reads.size();
    const std::uint64_t now = t.rig.clock.NowMs();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(t.Receive(1, 5000).empty());
    EXPECT_EQ(t.pipes->reads.size(), reads);
    EXPECT_EQ(t.rig.clock.NowMs(), now);
    EXPECT_EQ(t.rig.host.messages.size(), 1u);
}

TEST(UsbLinkTest, WritesAreOneBoundedTransferAndAFailedOrShortOneClosesTheWritePipe) {
    struct Case {
        const char* what;
        UsbTransfer outcome;
    };
    for (const Case& c : {Case{"short", {kUsbOk, 3}}, Case{"failed", {kUsbErrorIo, 0}},
                          Case{"never taken", {kUsbErrorTimeout, 0}}}) {
        SCOPED_TRACE(c.what);
        UsbRig t;
        ASSERT_EQ(t.Connect(), 1);
        const Bytes frame{0x02, 0x0E, 0x00, 0x00, 0x0E};
        EXPECT_EQ(t.rig.link.LinkSend(frame), 1);
        ASSERT_EQ(t.pipes->writes.size(), 1u);
        EXPECT_EQ(t.pipes->writes[0].bytes, frame);
        // As long as a serial write may take: 10 ms a byte and 5 s.
        EXPECT_EQ(t.pipes->writes[0].timeoutMs, 5050u);

        t.pipes->writeResult = [&](std::span<const std::uint8_t>) { return c.outcome; };
        EXPECT_EQ(t.rig.link.LinkSend(frame), 0);
        EXPECT_FALSE(t.pipes->IsPipeOpen(UsbPipe::Write));
        EXPECT_TRUE(t.pipes->IsPipeOpen(UsbPipe::Read));
        // Silent, as the Part has it; later sends fail without touching the pipe.
        EXPECT_TRUE(t.rig.host.messages.empty());
        EXPECT_EQ(t.rig.link.LinkSend(frame), 0);
        EXPECT_EQ(t.pipes->writes.size(), 2u);
        // Nothing to send succeeds whatever the pipe's state.
        EXPECT_EQ(t.rig.link.LinkSend({}), 1);
        EXPECT_EQ(t.pipes->writes.size(), 2u);
    }
}

TEST(UsbLinkTest, OpeningSearches32Times1MsApartThenSaysCantOpen) {
    struct Case {
        const char* what;
        int openStatus;
        int readOpenStatus;
        std::size_t searches;
        bool permissionNote;
    };
    for (const Case& c :
         {Case{"no terminal", kUsbErrorNotFound, kUsbOk, 32, false},
          Case{"a terminal this user may not open", kUsbErrorAccess, kUsbOk, 32, true},
          Case{"the read pipe will not open", kUsbOk, kUsbErrorBusy, 1 + 32, false}}) {
        SCOPED_TRACE(c.what);
        UsbRig t;
        t.pipes->openStatus = c.openStatus;
        t.pipes->readOpenStatus = c.readOpenStatus;
        EXPECT_EQ(t.Connect(), 0);
        EXPECT_TRUE(t.rig.link.UsbActive());
        ASSERT_EQ(t.pipes->searchTimes.size(), c.searches);
        const std::size_t first = c.searches - 32;
        for (std::size_t i = first + 1; i < c.searches; ++i)
            EXPECT_EQ(t.pipes->searchTimes[i] - t.pipes->searchTimes[i - 1], 1u);

        ASSERT_EQ(t.rig.host.messages.size(), 1u);
        EXPECT_EQ(t.rig.host.messages[0].caption, "ERROR");
        EXPECT_EQ(t.rig.host.messages[0].text, "Can't open USB device");
        EXPECT_TRUE(t.rig.host.statuses.empty());
        if (c.permissionNote) {
            ASSERT_EQ(t.rig.host.notes.size(), 1u);
            EXPECT_NE(t.rig.host.notes[0].find("permission denied"), std::string::npos);
            EXPECT_NE(t.rig.host.notes[0].find("udev rule"), std::string::npos);
        } else {
            EXPECT_TRUE(t.rig.host.notes.empty());
        }

        // The end step's close releases the write pipe that did open.
        t.rig.link.LinkClose();
        EXPECT_FALSE(t.pipes->IsPipeOpen(UsbPipe::Write));
    }
}

TEST(UsbLinkTest, ClosingTriesEachCloseThreeTimesAndLeavesClosedPipesAlone) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->failingCloses = 2;
    t.rig.link.LinkClose();
    EXPECT_EQ(t.pipes->closeCalls,
              (std::vector{UsbPipe::Write, UsbPipe::Write, UsbPipe::Write, UsbPipe::Read}));
    EXPECT_FALSE(t.pipes->IsPipeOpen(UsbPipe::Write));
    EXPECT_FALSE(t.pipes->IsPipeOpen(UsbPipe::Read));

    // Both closed: a second close touches neither, and still settles 10 ms.
    const std::uint64_t before = t.rig.clock.NowMs();
    t.rig.link.LinkClose();
    EXPECT_EQ(t.pipes->closeCalls.size(), 4u);
    EXPECT_EQ(t.rig.clock.NowMs() - before, 10u);
    EXPECT_TRUE(t.rig.link.UsbActive());
}

TEST(UsbLinkTest, ReopeningEmptiesTheStage) {
    UsbRig t;
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->Bring({'o', 'l', 'd'});
    EXPECT_EQ(t.Receive(1, 0), (Bytes{'o'}));
    t.rig.link.LinkClose();
    ASSERT_EQ(t.Connect(), 1);
    t.pipes->Bring({'n'});
    EXPECT_EQ(t.Receive(1, 0), (Bytes{'n'}));
}

}  // namespace
}  // namespace dorvanes
