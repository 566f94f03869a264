// The framed loader's steps on a scripted line with a virtual clock: attempt budgets, resends,
// block statuses, erase progress, Stop and hang-ups, where real time would take seconds.
#include "boot/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "boot/q35.h"
#include "jobs/driver_job.h"
#include "monitor/frame.h"
#include "support/link_rig.h"

namespace dorvanes::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The ACK byte: the terminal sends it before each reply, and the tool writes it for every whole
// reply it accepts.
constexpr std::uint8_t kAck = 0x06;

// A reply frame whose only payload byte is the status.
Bytes Reply(std::uint8_t command, std::uint8_t status) {
    const Bytes data{status};
    return BuildFrame(command, data);
}

// A loader on the scripted line: answers "D" as told and hands every whole frame to `onFrame`,
// which queues what the terminal sends back (after `delayMs`).
struct ScriptedLoader {
    // Every write made by the code under test goes straight into Take, so answers are queued while
    // the write happens.
    explicit ScriptedLoader(LinkRig& r) : rig(r) {
        rig.wire->onWrite = [this](std::span<const std::uint8_t> bytes) { Take(bytes); };
    }

    void Send(const Bytes& bytes, std::uint64_t delayMs = 1) {
        // Arrival times are on the virtual clock, so delays cost no real time.
        rig.wire->Arrive(rig.clock.NowMs() + delayMs, bytes);
    }
    // ACK, then a status reply.
    void Answer(std::uint8_t command, std::uint8_t status) {
        // The ACK arrives 1 ms after the request and the reply at 2 ms, so they are read in that
        // order.
        Send({kAck});
        Send(Reply(command, status), 2);
    }

    void Take(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            // Outside a frame, 'D' is a handshake probe answered with 'A' when answersD is set, an
            // ACK is counted, and any other byte is dropped.
            if (frame.empty() && b != kStx) {
                if (b == 'D' && answersD) Send({'A'});
                if (b == kAck) ++toolAcks;
                continue;
            }
            frame.push_back(b);
            // A frame is STX, command, a big-endian 16-bit length, that many payload bytes and one
            // more byte, so it is whole at 5 + length bytes; the size test waits until the length
            // field has arrived.
            if (frame.size() >= 4 && frame.size() == 5u + (frame[2] << 8 | frame[3])) {
                // The buffer is emptied before onFrame runs, so the next frame starts clean.
                const Bytes whole = std::exchange(frame, {});
                frames.push_back(whole);
                if (onFrame) onFrame(whole);
            }
        }
    }

    // Counts sent frames with a given command byte, used to see whether an erase went out.
    std::size_t Count(std::uint8_t command) const {
        std::size_t n = 0;
        for (const Bytes& f : frames)
            n += f[1] == command ? 1 : 0;
        return n;
    }

    LinkRig& rig;
    bool answersD = true;
    // ACKs the tool wrote for replies it took as whole and valid.
    unsigned toolAcks = 0;
    Bytes frame;
    std::vector<Bytes> frames;
    std::function<void(const Bytes&)> onFrame;
};

struct LoaderTest : ::testing::Test {
    // The port name appears in the open-failure status; the clock is reset before any step runs.
    LoaderTest() {
        session.portName = "COM1";
        rig.clock = VirtualClock();
    }
    // Declared before session and loader, which hold references into it, so it is built first.
    LinkRig rig;
    LoaderSession session{rig.link, rig.context};
    ScriptedLoader loader{rig};
};

TEST_F(LoaderTest, HandshakeSendsDUntilAAndGivesUpAfter2000Attempts) {
    ASSERT_EQ(LoaderHandshake(session), result::Ok);
    ASSERT_EQ(rig.wire->opens.size(), 1u);
    EXPECT_EQ(rig.wire->opens[0].baud, 115200u);
    EXPECT_EQ(rig.host.statuses.front(), "Handshaking ...");

    rig.link.LinkClose();
    // The second run starts from an empty write log, so the 2000 writes are that run's probes
    // alone.
    rig.wire->writes.clear();
    loader.answersD = false;
    const std::uint64_t start = rig.clock.NowMs();
    EXPECT_EQ(LoaderHandshake(session), result::HandshakeFailed);
    EXPECT_EQ(rig.wire->writes.size(), 2000u);
    // Each unanswered attempt advances the virtual clock at least 15 ms, so 2000 attempts take at
    // least 30 000 ms.
    EXPECT_GE(rig.clock.NowMs() - start, 2000u * 15);
}

TEST_F(LoaderTest, HandshakeEndsAtStopAndOnAPortThatWillNotOpen) {
    loader.answersD = false;
    // The stop flag is raised at 100 ms of virtual time; the handshake must notice it within the
    // next 100 ms.
    rig.wire->At(100, [this] { rig.context.stopRequested = 1; });
    EXPECT_EQ(LoaderHandshake(session), result::Stopped);
    EXPECT_LT(rig.clock.NowMs(), 200u);

    rig.context.stopRequested = 0;
    rig.link.LinkClose();
    rig.wire->FailNextOpen(EACCES);
    EXPECT_EQ(LoaderHandshake(session), result::LinkNotOpened);
    EXPECT_EQ(rig.host.Status(), "Open serial port[COM1] failed !");
}

// What the terminal does to each arrival of the request, and what the exchange then returns.
struct ExchangeCase {
    const char* name;
    std::uint32_t timeoutMs;
    // Called with the 1-based count of request frames received so far, once per arrival.
    std::function<void(ScriptedLoader&, std::size_t arrival)> terminal;
    ResultCode expected;
    std::size_t sends;
};

TEST_F(LoaderTest, ExchangeResendsWithinItsAttemptBudget) {
    // Without an ACK the exchange sends timeout / 100 times: 20 for 2000 ms, 50 for 5000 ms. A bad
    // check byte or any byte other than ACK (0x15 here) is a missed attempt and the request goes
    // again; after an ACK, a cut-short reply ends with NoReply and no resend.
    const ExchangeCase cases[] = {
        {"answered at once", 2000, [](ScriptedLoader& l, std::size_t) { l.Answer(0xE1, 'S'); }, 'S',
         1},
        {"never acknowledged: timeout / 100 sends", 2000, [](ScriptedLoader&, std::size_t) {},
         result::NoReply, 20},
        {"never acknowledged, 5000 ms", 5000, [](ScriptedLoader&, std::size_t) {}, result::NoReply,
         50},
        {"a wrong check byte twice, then good", 2000,
         [](ScriptedLoader& l, std::size_t n) {
             Bytes reply = Reply(0xE1, 'S');
             // Flipping the last byte spoils the check byte of the first two replies only.
             if (n < 3) reply.back() ^= 0xFF;
             l.Send({kAck});
             l.Send(reply, 2);
         },
         'S', 3},
        {"something else than ACK is a missed attempt", 2000,
         [](ScriptedLoader& l, std::size_t n) {
             if (n == 1)
                 l.Send({0x15});
             else
                 l.Answer(0xE1, 'T');
         },
         'T', 2},
        {"ACK but the reply is cut short", 2000,
         [](ScriptedLoader& l, std::size_t) {
             l.Send({kAck});
             l.Send({kStx, 0xE1, 0x00}, 2);
         },
         result::NoReply, 1},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own rig, session and loader, shadowing the fixture's, so clocks and
        // wire logs do not carry over.
        LinkRig rig;
        LoaderSession s(rig.link, rig.context);
        ScriptedLoader l(rig);
        rig.Open();
        // frames.size() already counts the frame just received, so the first arrival is 1.
        l.onFrame = [&](const Bytes&) { c.terminal(l, l.frames.size()); };
        EXPECT_EQ(LoaderExchange(s, BuildFrame(0xE1, {}), c.timeoutMs), c.expected);
        EXPECT_EQ(l.frames.size(), c.sends);
        // Every whole reply is acknowledged once.
        EXPECT_EQ(l.toolAcks, c.expected == result::NoReply ? 0u : 1u);
    }
}

TEST_F(LoaderTest, ExchangeWaitsForTheFrameToLeaveTheLineBeforeGivingUpOnItsAck) {
    // An 8199-byte block takes 712 ms at 115200; its ACK comes only after the last byte.
    rig.Open();
    // 8194 payload bytes plus 5 framing bytes make 8199; at ten bits a byte, 81 990 bits take
    // about 712 ms at 115200 baud.
    const Bytes block = BuildFrame(0xE4, Bytes(8194, 0x5A));
    loader.onFrame = [&](const Bytes&) {
        loader.Send({kAck}, 712);
        loader.Send(Reply(0xE4, 0), 713);
    };
    // Status 0 comes back as the result, and a single send shows the late ACK was waited for.
    EXPECT_EQ(LoaderExchange(session, block, 5000), 0);
    EXPECT_EQ(loader.frames.size(), 1u);
}

TEST_F(LoaderTest, EraseShowsEachProgressAndEndsAt100OrAbove) {
    struct Case {
        const char* name;
        Bytes steps;  // the reply's, then one progress frame each
        ResultCode expected;
        std::vector<int> shown;
    };
    const Case cases[] = {
        {"to 100", {0, 40, 100}, result::Ok, {0, 40, 100}},
        {"100 at once", {100}, result::Ok, {100}},
        {"above 100", {0, 101}, result::EraseFlashError, {0, 100}},
        {"goes quiet", {0, 50}, result::EraseFlashError, {0, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        LoaderSession s(rig.link, rig.context);
        ScriptedLoader l(rig);
        rig.Open();
        l.onFrame = [&](const Bytes& f) {
            // The first step is the reply's status; each later step is an unprompted progress
            // frame 10 ms after the one before.
            l.Answer(f[1], c.steps[0]);
            for (std::size_t i = 1; i < c.steps.size(); ++i)
                l.Send(Reply(f[1], c.steps[i]), 2 + 10 * i);
        };
        // Going above 100 ends with EraseFlashError after 100 is shown; progress that stalls below
        // 100 ends the same way.
        EXPECT_EQ(LoaderErase(s, 0xE2, "Erasing FLASH[%d%%]..."), c.expected);
        EXPECT_EQ(rig.host.progress, c.shown);
        // Every reply and progress frame, an out-of-range one included, is acknowledged once.
        EXPECT_EQ(l.toolAcks, c.steps.size());
        // A loader reporting past 100 is shown at 100, never "Erasing FLASH[101%]...".
        char last[64];
        std::snprintf(last, sizeof last, "Erasing FLASH[%d%%]...",
                      std::min<int>(c.steps.back(), 100));
        EXPECT_EQ(rig.host.Status(), last);
    }
}

TEST_F(LoaderTest, BlocksAreNumberedSizedAndRetriedOnlyWhileTheLoaderAsks) {
    struct Case {
        const char* name;
        std::size_t fileSize;
        std::uint8_t divisor;
        std::vector<std::uint8_t> statuses;  // per arrival of a block frame; then 0
        ResultCode expected;
        std::vector<std::size_t> sizes;  // data bytes per block frame sent
    };
    const Case cases[] = {
        {"exact multiple", 16384, 1, {}, result::Ok, {8192, 8192}},
        {"one byte", 1, 1, {}, result::Ok, {1}},
        {"divisor 4", 5000, 4, {}, result::Ok, {2048, 2048, 904}},
        {"resend twice then written", 100, 1, {2, 2}, result::Ok, {100, 100, 100}},
        {"resend three times", 100, 1, {2, 2, 2}, result::WriteFlashError, {100, 100, 100}},
        {"write failed", 9000, 1, {0, 1}, result::WriteFlashError, {8192, 808}},
        {"another status is the result", 100, 1, {9}, 9, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        LoaderSession s(rig.link, rig.context);
        // The divisor sets the block size: 8192 data bytes at 1 and 2048 at 4, so 5000 bytes split
        // 2048 + 2048 + 904.
        s.blockDivisor = c.divisor;
        ScriptedLoader l(rig);
        rig.Open();
        l.onFrame = [&](const Bytes& f) {
            const std::size_t n = l.frames.size();
            // Arrival n gets the nth scripted status and 0 once the script runs out; 2 asks for
            // the same block again (a third ask ends in WriteFlashError), 1 is a write failure,
            // and other nonzero values become the result.
            l.Answer(f[1], n <= c.statuses.size() ? c.statuses[n - 1] : 0);
        };
        Bytes file(c.fileSize);
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<std::uint8_t>(i * 7);
        EXPECT_EQ(LoaderSendBlocks(s, 0xE4, "Loading DRIVER[%d%%]...", file), c.expected);
        std::vector<std::size_t> sizes;
        Bytes joined;
        std::uint16_t expectedNumber = 0;
        for (std::size_t i = 0; i < l.frames.size(); ++i) {
            const Bytes& f = l.frames[i];
            // A block frame carries a 2-byte number after the length and one trailing byte, so its
            // data size is the frame size minus 7.
            sizes.push_back(f.size() - 7);
            const std::uint16_t number = static_cast<std::uint16_t>(f[4] << 8 | f[5]);
            // A resent block keeps its number.
            if (i > 0 && f == l.frames[i - 1]) continue;
            EXPECT_EQ(number, expectedNumber++);
            // Data runs from offset 6 to just before the last byte; resent copies are skipped so
            // each block joins once.
            joined.insert(joined.end(), f.begin() + 6, f.end() - 1);
        }
        EXPECT_EQ(sizes, c.sizes);
        if (c.expected == result::Ok) {
            EXPECT_EQ(joined, file);
            EXPECT_EQ(rig.host.progress.back(), 100);
        }
    }
}

TEST_F(LoaderTest, ProgressCountsTheOffsetAndShows100WithTheLastBlock) {
    rig.Open();
    session.blockDivisor = 4;
    loader.onFrame = [&](const Bytes& f) { loader.Answer(f[1], 0); };
    EXPECT_EQ(LoaderSendBlocks(session, 0xE5, "Downloading font[%d%%]...", Bytes(5000, 1)),
              result::Ok);
    // Progress is shown from each block's starting offset: 0, then 2048 * 100 / 5000 = 40 rounded
    // down, and the last block shows 100 rather than 4096 * 100 / 5000 = 81.
    EXPECT_EQ(rig.host.progress, (std::vector<int>{0, 40, 100}));
    EXPECT_EQ(rig.host.Status(), "Downloading font[100%]...");
}

TEST_F(LoaderTest, StopAndHangUpEndTheTransferAtOnce) {
    {
        LinkRig rig;
        LoaderSession s(rig.link, rig.context);
        ScriptedLoader l(rig);
        rig.Open();
        l.onFrame = [&](const Bytes& f) {
            // Stop is raised on the second block, which is still answered; no third block goes
            // out.
            if (l.frames.size() == 2) rig.context.stopRequested = 1;
            l.Answer(f[1], 0);
        };
        EXPECT_EQ(LoaderSendBlocks(s, 0xE4, "Loading DRIVER[%d%%]...", Bytes(40000, 1)),
                  result::Stopped);
        EXPECT_EQ(l.frames.size(), 2u);
    }
    {
        LinkRig rig;
        LoaderSession s(rig.link, rig.context);
        ScriptedLoader l(rig);
        rig.Open();
        l.onFrame = [&](const Bytes& f) {
            if (l.frames.size() == 2) {
                // The second block gets no answer and the line hangs up at once.
                rig.wire->HangUpAt(rig.clock.NowMs());
                return;
            }
            l.Answer(f[1], 0);
        };
        const std::uint64_t start = rig.clock.NowMs();
        EXPECT_EQ(LoaderSendBlocks(s, 0xE4, "Loading DRIVER[%d%%]...", Bytes(40000, 1)),
                  result::NoReply);
        // The dead line is not waited on attempt after attempt.
        EXPECT_LT(rig.clock.NowMs() - start, 1000u);
        ASSERT_FALSE(rig.host.messages.empty());
        // The failure also reaches the operator as a message.
        EXPECT_EQ(rig.host.messages.back().text, "Failed to receive data[Error Code=5:0]!");
    }
}

TEST_F(LoaderTest, StopDuringAnEraseIsAStop) {
    rig.Open();
    loader.onFrame = [&](const Bytes& f) { loader.Answer(f[1], 0); };
    // No progress frame follows the erase reply, so only the stop at 500 ms ends the wait, and it
    // yields Stopped rather than an erase error.
    rig.wire->At(500, [this] { rig.context.stopRequested = 1; });
    EXPECT_EQ(LoaderErase(session, 0xE3, "Erasing FLASH[%d%%]..."), result::Stopped);
}

TEST_F(LoaderTest, IdentifyDecidesWhatTheLoaderTakes) {
    struct Case {
        std::uint8_t type;
        ResultCode driver;
        ResultCode font;
    };
    // Type 'S' takes driver and font, 'T' only the font, 'Q' neither; a download the loader does
    // not take ends with ModelNotSupported.
    const Case cases[] = {{'S', result::Ok, result::Ok},
                          {'T', result::ModelNotSupported, result::Ok},
                          {'Q', result::ModelNotSupported, result::ModelNotSupported}};
    LoaderImage image;
    image.code = result::Ok;
    image.bytes = Bytes(10, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        for (bool font : {false, true}) {
            LinkRig rig;
            LoaderSession s(rig.link, rig.context);
            ScriptedLoader l(rig);
            rig.Open();
            l.onFrame = [&](const Bytes& f) {
                // Identify answers with the type, an erase with 100 so it finishes at once, and
                // anything else with 0.
                l.Answer(f[1], f[1] == loader_cmd::Identify ? c.type
                               : f[1] == loader_cmd::EraseDriver || f[1] == loader_cmd::EraseFont
                                   ? 100
                                   : 0);
            };
            const ResultCode code = font ? FontDownload(s, image) : DriverDownload(s, image);
            EXPECT_EQ(code, font ? c.font : c.driver);
            // Nothing is erased on a loader that does not take it.
            const std::uint8_t erase = font ? loader_cmd::EraseFont : loader_cmd::EraseDriver;
            EXPECT_EQ(l.Count(erase), code == result::Ok ? 1u : 0u);
        }
    }
}

TEST_F(LoaderTest, ARefusedFileNeverReachesTheErase) {
    rig.Open();
    loader.onFrame = [&](const Bytes& f) { loader.Answer(f[1], f[1] == 0xE1 ? 'S' : 100); };
    // The default image is refused as not found, after the driver's identify.
    LoaderImage missing;  // code 2
    EXPECT_EQ(DriverDownload(session, missing), result::FileNotFound);
    LoaderImage tooLarge;
    tooLarge.code = result::FontTooLarge;
    EXPECT_EQ(FontDownload(session, tooLarge), result::FontTooLarge);
    EXPECT_EQ(Q35BootDownload(session, missing), result::FileNotFound);
    EXPECT_EQ(Q35MonitorDownload(session, missing), result::FileNotFound);
    // Only the driver's identify went out; the font's refusal comes before its identify.
    ASSERT_EQ(loader.frames.size(), 1u);
    EXPECT_EQ(loader.frames[0][1], loader_cmd::Identify);
}

TEST_F(LoaderTest, AQ23ALoaderThatNeverAnsweredGetsNoEndFrame) {
    // A loader that did not answer the handshake is not told the download has ended: the
    // operator keeps "Handshake failed !".
    const std::string path = ::testing::TempDir() + "q23a-" + std::to_string(::getpid()) + ".bin";
    // A 100-byte monitor file, named with the process id so parallel runs do not collide.
    std::ofstream(path, std::ios::binary) << std::string(100, 'x');
    loader.answersD = false;
    DownloadJob job;
    job.tab = JobTab::SystemInit;
    job.posModel = PosModel::Q23A;
    job.portName = "COM1";
    job.monitorEnabled = true;
    job.monitorFile = path;
    // With the handshake unanswered the job stops there, so no frame, the end frame included,
    // reaches the loader.
    EXPECT_EQ(SystemInitJob(job, rig.context, rig.link), result::HandshakeFailed);
    EXPECT_TRUE(loader.frames.empty());
    EXPECT_EQ(rig.host.Status(), "Handshake failed !");
    // The controls are enabled again after the failure.
    EXPECT_EQ(rig.host.controls.back(), "enable");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace dorvanes::test
