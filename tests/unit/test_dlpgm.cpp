// The downloader's exchange primitives, its erase and the boot handshakes on a scripted line with
// a virtual clock: echoes, "OK", idle polls and attempt budgets that take minutes in real time.
#include "boot/dlpgm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/q14s1.h"
#include "boot/q23.h"
#include "support/link_rig.h"

namespace dorvanes::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A downloader on the scripted line: `answer` gets what the tool wrote since it last answered
// (a link may write a request in more than one piece) and returns true once it has answered.
struct Downloader {
    explicit Downloader(LinkRig& r) : rig(r) {
        rig.wire->onWrite = [this](std::span<const std::uint8_t> bytes) {
            written.insert(written.end(), bytes.begin(), bytes.end());
            pending.insert(pending.end(), bytes.begin(), bytes.end());
            if (answer && answer(pending)) pending.clear();
        };
    }
    void Send(const std::string& text, std::uint64_t afterMs = 1) {
        rig.wire->Arrive(rig.clock.NowMs() + afterMs, B(text));
    }
    LinkRig& rig;
    Bytes written;
    Bytes pending;
    std::function<bool(const Bytes&)> answer;
};

struct DlpgmTest : ::testing::Test {
    DlpgmTest() {
        session.portName = "COM1";
        rig.Open();
    }
    LinkRig rig;
    LoaderSession session{rig.link, rig.context};
    Downloader terminal{rig};
};

TEST_F(DlpgmTest, ThePrimitivesJudgeEchoAndOk) {
    struct Case {
        const char* name;
        int primitive;  // 0 echo, 1 await OK, 2 command
        std::string sent;
        std::string reply;
        ResultCode expected;
    };
    const Case cases[] = {
        {"echo", 0, "d", "d", result::Ok},
        {"wrong echo", 0, "d", "x", result::NoReply},
        {"nothing to echo sends nothing", 0, "", "", result::Ok},
        {"OK after any echo", 1, "s", "zOK", result::Ok},
        {"no OK", 1, "s", "sNO", result::NoReply},
        {"OK after nothing sent", 1, "", "OK", result::Ok},
        {"command echo and OK", 2, "m", "mOK", result::Ok},
        {"a wrong echo is refused even with OK after it", 2, "m", "bOK", result::NoReply},
        {"silence", 2, "b", "", result::NoReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig r;
        LoaderSession s(r.link, r.context);
        Downloader d(r);
        r.Open();
        const Bytes sent = B(c.sent);
        d.answer = [&](const Bytes& got) {
            if (got.size() < sent.size()) return false;
            d.Send(c.reply);
            return true;
        };
        if (sent.empty()) d.Send(c.reply);
        const ResultCode code = c.primitive == 0   ? LoaderEcho(s, sent, 3)
                                : c.primitive == 1 ? LoaderAwaitOk(s, sent, 5)
                                                   : LoaderCommand(s, sent, 10);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(d.written, sent);
    }
}

TEST_F(DlpgmTest, EchoGivesTheFirstCharacterItsSecondsAndTheRest100Ms) {
    terminal.answer = [&](const Bytes& got) {
        if (got.size() < 2) return false;
        terminal.Send("a", 2900);
        terminal.Send("b", 2950);
        return true;
    };
    EXPECT_EQ(LoaderEcho(session, B("ab"), 3), result::Ok);

    terminal.answer = [&](const Bytes& got) {
        if (got.size() < 2) return false;
        terminal.Send("a", 100);
        terminal.Send("b", 250);
        return true;
    };
    EXPECT_EQ(LoaderEcho(session, B("ab"), 3), result::NoReply);
}

TEST_F(DlpgmTest, EraseCountsIdlePollsAndEndsOnOOrE) {
    struct Case {
        const char* name;
        DlpgmModel model;
        std::function<void(Downloader&)> terminal;
        ResultCode expected;
        int lastShown;  // the last percent shown, -1 none
    };
    const Case cases[] = {
        {"Q23 done quickly", DlpgmModel::Q23,
         [](Downloader& d) {
             d.Send("e");
             d.Send("..", 100);
             d.Send("O.", 600);
         },
         result::Ok, 100},
        {"Q14-S1 error", DlpgmModel::Q14S1,
         [](Downloader& d) {
             d.Send("e");
             d.Send("E", 500);
         },
         result::EraseFlashError, 3},
        {"Q14-S1 stays quiet: 500 idle polls, the percent stops at 99", DlpgmModel::Q14S1,
         [](Downloader& d) { d.Send("e"); }, result::EraseFlashError, 99},
        {"Q23 never answers", DlpgmModel::Q23, [](Downloader&) {}, result::NoReply, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig r;
        LoaderSession s(r.link, r.context);
        Downloader d(r);
        r.Open();
        d.answer = [&](const Bytes&) {
            c.terminal(d);
            return true;
        };
        EXPECT_EQ(DlpgmEraseFlash(s, c.model), c.expected);
        EXPECT_EQ(r.host.progress.empty() ? -1 : r.host.progress.back(), c.lastShown);
        EXPECT_EQ(d.written, B("e"));
    }
}

TEST_F(DlpgmTest, ImageGoesAsHeaderPiecesOkAndWriteCommand) {
    // 16-byte header then 600 bytes of data: pieces of 256, 256 and 88.
    Bytes file = B("KOVAPP2300620000");
    for (int i = 0; i < 600; ++i)
        file.push_back(static_cast<std::uint8_t>(i));
    terminal.answer = [&](const Bytes& bytes) {
        if (bytes.back() == 'm') terminal.Send("mOK");
        return true;
    };
    rig.wire->Arrive(0, B("OK"));
    // "OK" after the data is already waiting: the purge before the write must not eat the
    // write command's own answer.
    EXPECT_EQ(DlpgmSendImage(session, file, {256, 0, false, 0}, false), result::Ok);
    ASSERT_GE(terminal.written.size(), 16u);
    EXPECT_EQ(std::string(terminal.written.begin(), terminal.written.begin() + 16),
              "0062000000000258");
    EXPECT_EQ(Bytes(terminal.written.begin() + 16, terminal.written.end() - 1),
              Bytes(file.begin() + 16, file.end()));
    EXPECT_EQ(terminal.written.back(), 'm');
    EXPECT_EQ(rig.host.progress, (std::vector<int>{0, 44, 85, 100}));
    EXPECT_EQ(rig.host.Status(), "Writing FLASH...");
}

TEST_F(DlpgmTest, HandshakeBudgetsAndStop) {
    struct Case {
        const char* name;
        std::function<ResultCode(LoaderSession&)> step;
        std::size_t writes;  // one character each
    };
    const Case cases[] = {
        {"Q14-S1 BIOS: 20000 D", Q14BiosHandshake, 20000},
        {"Q23 BIOS: 20000 U", Q23BiosHandshake, 20000},
        {"Q23 boot ROM: 3000 U", Q23BootHandshake, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig r;
        LoaderSession s(r.link, r.context);
        s.portName = "COM1";
        EXPECT_EQ(c.step(s), result::HandshakeFailed);
        EXPECT_EQ(r.wire->writes.size(), c.writes);
        EXPECT_EQ(r.wire->opens.at(0).baud, 19200u);
    }
    LinkRig r;
    LoaderSession s(r.link, r.context);
    s.portName = "COM1";
    r.wire->At(2000, [&r] { r.context.stopRequested = 1; });
    EXPECT_EQ(Q14BiosHandshake(s), result::Stopped);
    EXPECT_LT(r.clock.NowMs(), 2100u);
}

TEST_F(DlpgmTest, ARefusedChallengeIs29) {
    rig.link.LinkClose();
    // The BIOS answers "D" with "A", "Q" with "H", "B" with a challenge, the proof with "N".
    terminal.answer = [&](const Bytes& bytes) {
        if (bytes == B("D")) terminal.Send("A");
        if (bytes == B("Q")) terminal.Send("H");
        if (bytes == B("B")) terminal.Send("12345678");
        if (bytes.size() < 4 && bytes != B("D") && bytes != B("Q") && bytes != B("B")) return false;
        if (bytes.size() == 4) terminal.Send("N");
        return true;
    };
    EXPECT_EQ(Q14BiosHandshake(session), result::VerificationFail);
    EXPECT_EQ(rig.host.Status(), "Verifying ...");
    EXPECT_EQ(rig.wire->opens.back().baud, 115200u);
}

// The Q23 boot ROM echoes every character at 115200. A hex record or the run record that comes
// back changed arrived changed: the downloader is never run from it, nor asked to erase.
TEST_F(DlpgmTest, EveryDownloaderEchoIsComparedWithWhatWasSent) {
    const std::size_t program = DlpgmImage(DlpgmBuild::C).size() - 8;
    const unsigned lastRecord = static_cast<unsigned>((program + 199) / 200);
    ASSERT_GE(lastRecord, 2u);
    struct Case {
        const char* name;
        unsigned badRecord;  // from 1; 0: none
        bool badRun;
        ResultCode expected;
        std::size_t runRecords;  // run records the tool sent
    };
    const Case cases[] = {
        // Goes on to the erase, which this terminal never finishes.
        {"every echo right", 0, false, result::EraseFlashError, 1},
        {"record 2 changed", 2, false, result::DlpgmError, 0},
        {"the last record changed", lastRecord, false, result::DlpgmError, 0},
        {"the run record changed", 0, true, result::DlpgmError, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig r;
        LoaderSession s(r.link, r.context);
        s.portName = "COM1";
        Downloader d(r);
        r.Open();
        unsigned records = 0;
        std::size_t runs = 0;
        bool erase = false;
        // Echoes a record once it is whole (with its space), the run record and "e".
        d.answer = [&](const Bytes& got) {
            const std::string text(got.begin(), got.end());
            const bool run = text == "0030000800";
            if (!run && text != "e" && !text.ends_with(' ')) return false;
            const bool record = text.size() > 11 && text.starts_with("003");
            records += record;
            runs += run;
            erase = erase || text == "e";
            Bytes echo = got;
            if ((record && records == c.badRecord) || (run && c.badRun)) {
                echo[echo.size() / 2] ^= 1;
            }
            r.wire->Arrive(r.clock.NowMs() + 1, echo);
            return true;
        };
        EXPECT_EQ(Q23BiosDownload(s, {}), c.expected);
        EXPECT_EQ(runs, c.runRecords);
        EXPECT_EQ(erase, c.expected != result::DlpgmError);
        if (c.badRecord != 0) {
            EXPECT_EQ(records, c.badRecord);
        }
    }
}

}  // namespace
}  // namespace dorvanes::test
