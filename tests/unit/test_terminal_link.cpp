/*
 * Drives TerminalLink's send, receive, open, connect and close through a LinkRig whose scripted
 * wire, host and clock record every open, write, read, purge, close, message and status. Tests
 * assert on those records and on how much simulated time passed. Incoming bytes, stop requests,
 * hang-ups and callbacks are scheduled at set milliseconds, so receive timing can be checked
 * exactly. The USB tests hand the link a ScriptedPipes on the same clock, and LinkConnect then
 * chooses USB or serial from UsbAppliesTo.
 */
#include "link/terminal_link.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "jobs/link_messages.h"
#include "support/link_rig.h"
#include "support/scripted_pipes.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedTransport;
using Bytes = std::vector<std::uint8_t>;

class TerminalLinkTest : public ::testing::Test {
  protected:
    std::uint64_t Now() { return rig.clock.NowMs(); }
    std::uint32_t Receive(std::size_t wanted, std::uint32_t timeoutMs) {
        // Zero-fills got to the wanted length, so any byte the receive does not deliver reads as
        // 0.
        got.assign(wanted, 0);
        return rig.link.LinkReceive(got, timeoutMs);
    }
    // USB pipes on the same clock, handed to the link; returned for inspection.
    test::ScriptedPipes* AddUsb() {
        // The link takes ownership of the pipes; the raw pointer stays usable only while the link
        // keeps them.
        auto usb = std::make_unique<test::ScriptedPipes>(rig.clock);
        test::ScriptedPipes* raw = usb.get();
        rig.link.SetUsbPipes(std::move(usb));
        return raw;
    }

    LinkRig rig;
    Bytes got;
};

TEST_F(TerminalLinkTest, SendWritesFirstByteAloneThenTheRest) {
    const Bytes frame{0x02, 0x0E, 0x00, 0x00, 0x0E};
    struct Case {
        const char* what;
        std::size_t count;
        std::optional<std::size_t> failingWrite;
        int result;
        std::vector<std::size_t> writeSizes;
        bool message;
    };
    // An empty send succeeds with no writes. A failed first write returns 0 silently, while a
    // failed second write also shows "Send data failed !".
    for (const Case& c :
         {Case{"nothing", 0, {}, 1, {}, false}, Case{"one byte", 1, {}, 1, {1}, false},
          Case{"a frame", 5, {}, 1, {1, 4}, false}, Case{"first byte fails", 5, 0, 0, {1}, false},
          Case{"rest fails", 5, 1, 0, {1, 4}, true}}) {
        SCOPED_TRACE(c.what);
        LinkRig r;
        r.Open();
        if (c.failingWrite) r.wire->FailWrite(*c.failingWrite);

        EXPECT_EQ(r.link.LinkSend(std::span(frame).first(c.count)), c.result);
        std::vector<std::size_t> sizes;
        for (const auto& w : r.wire->writes)
            sizes.push_back(w.bytes.size());
        EXPECT_EQ(sizes, c.writeSizes);
        ASSERT_EQ(r.host.messages.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(r.host.messages[0].text, "Send data failed !");
            EXPECT_EQ(r.host.messages[0].caption, "Dorvanes");
        }
    }
}

// Each write gets 5000 ms plus 10 ms per byte: 5010 for the lone first byte and 5000 + 10 * 99 =
// 5990 for the other 99.
TEST_F(TerminalLinkTest, SendAllowsTenMsPerBytePlusFiveSeconds) {
    rig.Open();
    const Bytes bytes(100, 0x55);
    ASSERT_EQ(rig.link.LinkSend(bytes), 1);
    ASSERT_EQ(rig.wire->writes.size(), 2u);
    EXPECT_EQ(rig.wire->writes[0].timeoutMs, 5010u);
    EXPECT_EQ(rig.wire->writes[1].timeoutMs, 5990u);
}

// A stop flag set before the call returns 0 with no read and no time spent.
TEST_F(TerminalLinkTest, ReceiveWithStopAlreadySetReadsNothing) {
    rig.Open();
    rig.wire->Arrive(0, {1, 2, 3});
    rig.context.stopRequested.store(1);
    EXPECT_EQ(Receive(3, 1000), 0u);
    EXPECT_EQ(rig.wire->reads, 0);
    EXPECT_EQ(Now(), 0u);
}

// 10 of the 16 wanted bytes arrive at 5 ms; the call waits out the full 200 ms and returns that
// partial count.
TEST_F(TerminalLinkTest, ReceiveReturnsWhatCameAtTheTimeout) {
    rig.Open();
    rig.wire->Arrive(5, Bytes(10, 0x33));
    EXPECT_EQ(Receive(16, 200), 10u);
    EXPECT_EQ(Now(), 200u);
}

// The 300 ms deadline counts from the call. Bytes at 10 and 250 ms are taken, the byte at 400 ms
// is not, and the fourth slot keeps its zero.
TEST_F(TerminalLinkTest, TimeoutRunsFromTheStartOfTheCallNotTheLastByte) {
    rig.Open();
    rig.wire->Arrive(10, {1, 2});
    rig.wire->Arrive(250, {3});
    rig.wire->Arrive(400, {4});
    EXPECT_EQ(Receive(4, 300), 3u);
    EXPECT_EQ(Now(), 300u);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 0}));
}

// The call returns within 10 ms of the bytes arriving rather than waiting out the 5000 ms timeout.
TEST_F(TerminalLinkTest, ReceiveWakesWhenTheBytesArrive) {
    rig.Open();
    rig.wire->Arrive(37, {9, 8, 7, 6});
    EXPECT_EQ(Receive(4, 5000), 4u);
    EXPECT_GE(Now(), 37u);
    EXPECT_LE(Now(), 37u + 10u);
    EXPECT_EQ(got, (Bytes{9, 8, 7, 6}));
}

// A stop at 53 ms discards the two bytes already received, and the call ends within 10 ms of the
// stop.
TEST_F(TerminalLinkTest, StopDuringReceiveReturnsZeroEvenAfterSomeBytes) {
    rig.Open();
    rig.wire->Arrive(5, {1, 2});
    rig.wire->At(53, [this] { rig.context.stopRequested.store(1); });
    EXPECT_EQ(Receive(4, 5000), 0u);
    EXPECT_LE(Now(), 53u + 10u);
}

// The hang-up at 30 ms ends the call with the two bytes already received. The message carries EIO
// followed by ":0".
TEST_F(TerminalLinkTest, HangUpIsReportedOnceThenReceivesReturnAtOnce) {
    rig.Open();
    rig.wire->Arrive(5, {1, 2});
    rig.wire->HangUpAt(30);

    EXPECT_EQ(Receive(4, 1000), 2u);
    EXPECT_EQ(Now(), 30u);
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text,
              "Failed to receive data[Error Code=" + std::to_string(EIO) + ":0]!");
    EXPECT_EQ(rig.host.messages[0].caption, "ERROR");

    // After the hang-up, receives return 0 at once, with no read, no time passing and no further
    // message.
    const int readsBefore = rig.wire->reads;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Receive(4, 1000), 0u);
    EXPECT_EQ(Now(), 30u);
    EXPECT_EQ(rig.wire->reads, readsBefore);
    EXPECT_EQ(rig.host.messages.size(), 1u);

    // A new link starts clean: its own failure is reported again.
    rig.link.LinkOpen("COM1", 115200);
    rig.wire->HangUpAt(Now() + 5);
    EXPECT_EQ(Receive(1, 1000), 0u);
    EXPECT_EQ(rig.host.messages.size(), 2u);
}

TEST_F(TerminalLinkTest, OpenFailuresTellTheOperatorWhy) {
    struct Case {
        const char* port;
        int openError;  // 0: the transport is not reached
        std::string text;
    };
    // COM9 fails without reaching the transport. ENOENT reads as a missing port, while EACCES and
    // EBUSY give the generic open failure; all come as Warning messages with no status line.
    for (const Case& c :
         {Case{"COM9", 0,
               "Machine does not install\"COM9\".  Please select other communication port!"},
          Case{"COM1", ENOENT,
               "Machine does not install\"COM1\".  Please select other communication port!"},
          Case{"COM1", EACCES, "Open serial port[COM1] failed !"},
          Case{"COM1", EBUSY, "Open serial port[COM1] failed !"}}) {
        SCOPED_TRACE(c.port + std::string(" ") + std::to_string(c.openError));
        LinkRig r;
        if (c.openError != 0) r.wire->FailNextOpen(c.openError);

        EXPECT_EQ(r.link.LinkOpen(c.port, 9600), 0);
        EXPECT_FALSE(r.link.IsOpen());
        EXPECT_EQ(r.wire->opens.size(), c.openError != 0 ? 1u : 0u);
        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0].text, c.text);
        EXPECT_EQ(r.host.messages[0].caption, "Remarks");
        EXPECT_EQ(r.host.messages[0].icon, MessageIcon::Warning);
        EXPECT_TRUE(r.host.statuses.empty());
    }
}

// COM1 is opened as kScriptedDevice, while a device path is passed through as given. The first
// link is closed once before the second open, which ends with a purge of 0xF.
TEST_F(TerminalLinkTest, OpenClosesThePreviousLinkFirst) {
    ASSERT_EQ(rig.link.LinkOpen("COM1", 9600), 1);
    ASSERT_EQ(rig.link.LinkOpen("/dev/ttyOther", 115200), 1);

    ASSERT_EQ(rig.wire->opens.size(), 2u);
    EXPECT_EQ(rig.wire->opens[0].device, test::kScriptedDevice);
    EXPECT_EQ(rig.wire->opens[1].device, "/dev/ttyOther");
    EXPECT_EQ(rig.wire->opens[1].baud, 115200u);
    EXPECT_EQ(rig.wire->closes, 1);
    EXPECT_TRUE(rig.link.IsOpen());
    EXPECT_EQ(rig.wire->purges.back(), 0xFu);
}

// The Driver tab stays on serial even with USB enabled. The Application tab searches each of the
// two pipes and opens no serial port.
TEST_F(TerminalLinkTest, ConnectTakesUsbOnlyForTheApplicationTab) {
    test::ScriptedPipes* usb = AddUsb();

    ASSERT_EQ(rig.link.LinkConnect("COM1", 115200, UsbAppliesTo(JobTab::Driver, true)), 1);
    EXPECT_FALSE(rig.link.UsbActive());
    EXPECT_EQ(rig.wire->opens.size(), 1u);
    EXPECT_TRUE(usb->searchTimes.empty());

    rig.link.LinkClose();
    ASSERT_EQ(rig.link.LinkConnect("COM1", 115200, UsbAppliesTo(JobTab::Application, true)), 1);
    EXPECT_TRUE(rig.link.UsbActive());
    EXPECT_EQ(usb->searchTimes.size(), 2u);  // one per pipe
    EXPECT_EQ(rig.wire->opens.size(), 1u);

    // Over USB a request is one write, and purges are not passed on.
    const Bytes frame{0x02, 0x0E, 0x00, 0x00, 0x0E};
    EXPECT_EQ(rig.link.LinkSend(frame), 1);
    ASSERT_EQ(usb->writes.size(), 1u);
    EXPECT_EQ(usb->writes[0].bytes, frame);
    const std::size_t purged = rig.wire->purges.size();
    // Purges are not sent to the wire while USB is active.
    rig.link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
    EXPECT_EQ(rig.wire->purges.size(), purged);

    rig.link.LinkClose();
    // Close shuts the write pipe before the read pipe.
    EXPECT_EQ(usb->closeCalls, (std::vector{UsbPipe::Write, UsbPipe::Read}));
    EXPECT_TRUE(rig.link.UsbActive());  // until the next connect
}

// With no pipes handed over, the Application tab still picks USB: it reports "Can't open USB
// device", writes no status line and opens no serial port.
TEST_F(TerminalLinkTest, ConnectWithoutAUsbDeviceSaysSoAndStaysOnUsb) {
    EXPECT_EQ(rig.link.LinkConnect("COM1", 115200, UsbAppliesTo(JobTab::Application, true)), 0);
    ASSERT_EQ(rig.host.messages.size(), 1u);
    EXPECT_EQ(rig.host.messages[0].text, "Can't open USB device");
    EXPECT_EQ(rig.host.messages[0].caption, "ERROR");
    EXPECT_TRUE(rig.host.statuses.empty());
    EXPECT_TRUE(rig.link.UsbActive());
    EXPECT_TRUE(rig.wire->opens.empty());
}

// A failed serial connect writes the same text to the status line as well as showing one message.
TEST_F(TerminalLinkTest, FailedSerialConnectAlsoWritesTheStatusLine) {
    rig.wire->FailNextOpen(EACCES);
    EXPECT_EQ(rig.link.LinkConnect("COM1", 9600, UsbAppliesTo(JobTab::Application, false)), 0);
    EXPECT_EQ(rig.host.Status(), "Open serial port[COM1] failed !");
    EXPECT_EQ(rig.host.messages.size(), 1u);
}

// Each close spends 10 ms even when nothing is open, but the transport is closed only once.
TEST_F(TerminalLinkTest, CloseTwiceIsHarmlessAndPausesEachTime) {
    rig.Open();
    rig.link.LinkClose();
    EXPECT_EQ(Now(), 10u);
    rig.link.LinkClose();
    EXPECT_EQ(Now(), 20u);
    EXPECT_EQ(rig.wire->closes, 1);
    EXPECT_FALSE(rig.link.IsOpen());
}

}  // namespace
}  // namespace dorvanes
