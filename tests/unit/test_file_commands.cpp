/*
 * Checks the monitor's file commands against a scripted terminal on a test link. It checks the
 * exact request frames sent, how replies fill handles, counts and buffers, and how many tries and
 * how much virtual time each command spends before giving up. Expected frames are written out by
 * hand as start byte, command, big-endian length and data, and only the XOR check byte is
 * computed. Replies are queued in order before each call, so each queued entry answers the next
 * request, and a rig with nothing queued leaves every request unanswered. Forced delete, read
 * retry and the read-change-write cycle of RewriteSystemFile are checked through the sequence of
 * command bytes the terminal recorded.
 */
#include "monitor/file_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/lzari.h"
#include "monitor/frame.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

// Takes `a` by value and appends `b` to that copy. The tests use it to join a literal header, a
// padded name field and trailing bytes.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text's bytes followed by zeros up to `width`.
Bytes Field(const std::string& text, std::size_t width) {
    Bytes b(text.begin(), text.end());
    // A longer text would be cut by resize, but callers here pass at most 16 characters into 17
    // bytes, so at least one zero ends every name field.
    b.resize(width, 0);
    return b;
}

// A frame whose header is given literally; only the check byte is computed here.
Bytes Framed(const Bytes& headerAndData) {
    // The XOR starts at index 1, so the leading start byte is left out of the check. For the close
    // frame {0x02, 0x0A, 0x00, 0x01, 0x11} it gives 0x0A^0x00^0x01^0x11 = 0x1A.
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < headerAndData.size(); ++i)
        x ^= headerAndData[i];
    return Concat(headerAndData, {x});
}

// Data of a FileWrite request: progress, handle, count, block.
struct WriteRequest {
    // FileWrite passes progress through unchanged, as the cases with 50 and 37 show.
    std::uint8_t progress, handle;
    std::uint16_t count;
    Bytes block;
};
// Expects a whole write frame: progress at index 4, handle at 5, big-endian count at 6–7, then the
// block up to but not including the final check byte.
WriteRequest ParseWrite(const Bytes& frame) {
    return {frame[4], frame[5], ReadU16Be(frame.data() + 6),
            Bytes(frame.begin() + 8, frame.end() - 1)};
}

class FileCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { rig.Open(); }

    // `rig` is declared first so it is built before `terminal` and `session`, which both take
    // parts of it in their initializers.
    LinkRig rig;
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
};

TEST_F(FileCommandsTest, RequestFramesByteForByte) {
    const std::string name16 = "ABCDEFGHIJKLMNOP";
    struct Case {
        const char* name;
        std::function<ResultCode(MonitorSession&)> run;
        Bytes expected;
    };
    // The open cases capture `handle` by reference; its value is not checked in this test.
    std::uint8_t handle = 0;
    const std::vector<Case> cases = {
        {"open R: no type byte",
         [&](MonitorSession& s) { return FileOpen(s, FileMode::Read, "SysPara", 255, 5, handle); },
         Framed(Concat(Concat({0x02, 0x05, 0x00, 0x13, 0x52}, Field("SysPara", 17)), {0xFF}))},
        {"open W: type byte, 16-character name whole",
         [&](MonitorSession& s) { return FileOpen(s, FileMode::Write, name16, 3, 6, handle); },
         Framed(Concat(Concat({0x02, 0x05, 0x00, 0x14, 0x57}, Field(name16, 17)), {0x03, 0x06}))},
        {"open R: 20-character name cut to 16",
         [&](MonitorSession& s) {
             // Twenty characters go in, but the expected frame carries only the first sixteen,
             // padded to the 17-byte name field.
             return FileOpen(s, FileMode::Read, name16 + "QRST", 1, 1, handle);
         },
         Framed(Concat(Concat({0x02, 0x05, 0x00, 0x13, 0x52}, Field(name16, 17)), {0x01}))},
        {"seek from the start", [](MonitorSession& s) { return FileSeek(s, 7, 0x01020304); },
         Framed({0x02, 0x06, 0x00, 0x06, 0x07, 0x01, 0x01, 0x02, 0x03, 0x04})},
        {"read 2000",
         [](MonitorSession& s) {
             Bytes buf(2000);
             std::uint16_t count = 2000;
             return FileRead(s, 7, buf, count, 0);
         },
         Framed({0x02, 0x07, 0x00, 0x03, 0x07, 0x07, 0xD0})},
        {"read asks no more than 2000",
         [](MonitorSession& s) {
             Bytes buf(4000);
             // A 4000-byte buffer and a count of 4000 still produce a request for 2000 (0x07D0).
             std::uint16_t count = 4000;
             return FileRead(s, 7, buf, count, 0);
         },
         Framed({0x02, 0x07, 0x00, 0x03, 0x07, 0x07, 0xD0})},
        {"read asks no more than the buffer holds",
         [](MonitorSession& s) {
             Bytes buf(16);
             // Here the 16-byte buffer is the limit, so the request asks for 0x0010 even though
             // the count says 2000.
             std::uint16_t count = 2000;
             return FileRead(s, 7, buf, count, 0);
         },
         Framed({0x02, 0x07, 0x00, 0x03, 0x07, 0x00, 0x10})},
        {"write as is",
         [](MonitorSession& s) {
             // The expected length field of 7 is progress, handle, two count bytes and the three
             // block bytes, which are sent unchanged.
             return FileWrite(s, 9, Bytes{0xA1, 0xA2, 0xA3}, 50);
         },
         Framed({0x02, 0x08, 0x00, 0x07, 50, 0x09, 0x00, 0x03, 0xA1, 0xA2, 0xA3})},
        {"set length", [](MonitorSession& s) { return FileSetLength(s, 7, 0x00012345); },
         Framed({0x02, 0x09, 0x00, 0x05, 0x07, 0x00, 0x01, 0x23, 0x45})},
        {"close", [](MonitorSession& s) { return FileClose(s, 0x11); },
         Framed({0x02, 0x0A, 0x00, 0x01, 0x11})},
        {"delete", [](MonitorSession& s) { return FileDelete(s, "AppFile3", 3); },
         Framed(Concat(Concat({0x02, 0x0B, 0x00, 0x12}, Field("AppFile3", 17)), {0x03}))},
    };
    for (const Case& c : cases) {
        // Each case queues one reply of status 0 with three zero bytes, which is enough for every
        // command here to return Ok. Only the last request frame is compared.
        terminal.Reply(0, {0, 0, 0});
        EXPECT_EQ(c.run(session), result::Ok) << c.name;
        EXPECT_EQ(terminal.requests.back(), c.expected) << c.name;
    }
    // Open for reading is 4 header bytes, then 19 data bytes (mode, 17-byte name, owner), then the
    // check byte, giving 24. Opening for writing adds the type byte, giving 25. Delete carries 18
    // data bytes, giving 23.
    EXPECT_EQ(cases[0].expected.size(), 24u);
    EXPECT_EQ(cases[1].expected.size(), 25u);
    EXPECT_EQ(cases.back().expected.size(), 23u);
}

TEST_F(FileCommandsTest, OpenTakesHandleFromByteSix) {
    // With reply data {0x44, 0x09}, only 0x09 becomes the handle; the first byte plays no part in
    // it.
    terminal.Reply(0, {0x44, 0x09});
    std::uint8_t handle = 0;
    ASSERT_EQ(FileOpen(session, FileMode::Read, "EnvFile", 2, 6, handle), result::Ok);
    EXPECT_EQ(handle, 0x09);

    // A refusal leaves the handle alone and comes back as the terminal's status.
    terminal.Reply(result::FileNotFound, {0x00, 0x05});
    // This reply carries 0x05 where the handle would be, yet `handle` keeps 0x09 because the
    // status was not Ok.
    EXPECT_EQ(FileOpen(session, FileMode::Read, "Nope", 2, 6, handle), result::FileNotFound);
    EXPECT_EQ(handle, 0x09);
}

TEST_F(FileCommandsTest, TriesAndTimeouts) {
    struct Case {
        const char* name;
        std::function<ResultCode(MonitorSession&)> run;
        std::size_t tries;
        // `tries` is how many identical frames a silent terminal should see, and `timeoutMs` is
        // the wait per try on the rig's virtual clock.
        std::uint32_t timeoutMs;
    };
    std::uint8_t handle = 0;
    const std::vector<Case> cases = {
        {"open", [&](MonitorSession& s) { return FileOpen(s, FileMode::Read, "A", 1, 1, handle); },
         2, 3000},
        {"seek", [](MonitorSession& s) { return FileSeek(s, 1, 0); }, 2, 3000},
        // A write is never repeated inside the command: the download decides.
        {"write", [](MonitorSession& s) { return FileWrite(s, 1, Bytes{1}, 100); }, 1, 5000},
        {"set length", [](MonitorSession& s) { return FileSetLength(s, 1, 5); }, 2, 3000},
        {"close", [](MonitorSession& s) { return FileClose(s, 1); }, 2, 3000},
        {"delete", [](MonitorSession& s) { return FileDelete(s, "A", 1); }, 2, 3000},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh rig with nothing queued, so every request goes unanswered and the
        // clock reflects only this case's waiting.
        LinkRig rig2;
        rig2.Open();
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        EXPECT_EQ(c.run(s), result::NoReply) << c.name;
        EXPECT_EQ(terminal2.requests.size(), c.tries) << c.name;
        // Elapsed time must be at least tries × timeout and below tries × (timeout + 100). For
        // open that is 6000 ≤ t < 6200 ms; for write it is 5000 ≤ t < 5100.
        EXPECT_GE(rig2.clock.NowMs(), std::uint64_t{c.timeoutMs} * c.tries) << c.name;
        EXPECT_LT(rig2.clock.NowMs(), std::uint64_t{c.timeoutMs + 100} * c.tries) << c.name;
    }
    // A status the terminal sent is final.
    terminal.Reply(result::PosStorageFull);
    EXPECT_EQ(FileWrite(session, 1, Bytes{1}, 100), result::PosStorageFull);
    terminal.Reply(result::PosInvalidHandle);
    EXPECT_EQ(FileClose(session, 1), result::PosInvalidHandle);
    // Two calls produced two frames, so neither the write nor the close was sent again after the
    // terminal answered with a status.
    EXPECT_EQ(terminal.requests.size(), 2u);
}

TEST_F(FileCommandsTest, WriteCompressesOnlyWhereTheTerminalTakesIt) {
    // 3000 bytes of a 15-character repeating pattern, repetitive enough that a compressed block
    // comes out shorter than the input.
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>("Dorvanes block "[i % 15]);
    // This encoder lives outside the session. Some cases lend it through session.encoder and
    // others leave the pointer null, and both must produce a block that LzariDecode restores.
    LzariEncoder shared;
    struct Case {
        bool termCompress;
        bool fontLibrary;
        int variant;
        bool sharedEncoder;
        // A compressed block is expected exactly when termCompress is set and either the data is
        // not a font library or the variant is 4.
        bool compressed;
    };
    const std::vector<Case> cases = {
        {false, false, 0, false, false},
        {true, false, 0, false, true},
        {true, false, 0, true, true},
        {true, true, 0, false, false},  // a font library arrives compressed whole already
        {true, true, 3, true, false},
        {true, true, 4, false, true},  // except on variant 4
        {false, true, 4, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The fixture session is reused across cases, so each case sets every session field it
        // depends on before writing.
        session.termCompress = c.termCompress;
        session.variant = c.variant;
        session.encoder = c.sharedEncoder ? &shared : nullptr;
        terminal.Reply(0);
        ASSERT_EQ(FileWrite(session, 4, data, 37, c.fontLibrary), result::Ok) << i;
        const Bytes& frame = terminal.requests.back();
        const WriteRequest w = ParseWrite(frame);
        EXPECT_EQ(w.progress, 37) << i;
        EXPECT_EQ(w.handle, 4) << i;
        // The count field equals the block length actually sent, compressed or not. The frame's
        // length field is that plus four (progress, handle, two count bytes), so an uncompressed
        // 3000-byte block gives 3004.
        EXPECT_EQ(w.count, w.block.size()) << i;
        EXPECT_EQ(ReadU16Be(frame.data() + 2), w.block.size() + 4) << i;
        if (c.compressed) {
            EXPECT_LT(w.block.size(), data.size()) << i;
            const auto decoded = LzariDecode(w.block);
            ASSERT_TRUE(decoded.has_value()) << i;
            EXPECT_EQ(*decoded, data) << i;
        } else {
            EXPECT_EQ(w.block, data) << i;
        }
    }
}

TEST_F(FileCommandsTest, ReadTakesNoMoreThanAskedOrCarried) {
    struct Case {
        const char* name;
        std::uint16_t asked;
        std::uint16_t claimed;  // the count field of the reply
        std::size_t carried;    // data bytes really in the reply
        ResultCode result;
        std::uint16_t got;
    };
    // The reply's length field is one status byte, plus two count bytes, plus the carried bytes.
    // So 2003 carried gives 2006 and 2004 carried gives 2007, and the second is refused when 2000
    // were asked.
    const std::vector<Case> cases = {
        {"exact", 10, 10, 10, result::Ok, 10},
        {"short file", 10, 4, 4, result::Ok, 4},
        {"claims more than asked", 10, 500, 13, result::Ok, 10},
        {"claims more than carried", 10, 8, 3, result::Ok, 3},
        // 2000 wanted: a length field of 2006 is still taken, 2007 is not.
        {"longest reply taken", 2000, 2000, 2003, result::Ok, 2000},
        {"reply too long", 2000, 2000, 2004, result::NoReply, 0},
    };
    for (const Case& c : cases) {
        LinkRig rig2;
        rig2.Open();
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        // Reply data is the claimed count as two big-endian bytes followed by the carried bytes
        // 0x40, 0x41, …, so every position's expected value is known.
        Bytes rest(2, 0);
        WriteU16Be(c.claimed, rest.data());
        for (std::size_t i = 0; i < c.carried; ++i)
            rest.push_back(static_cast<std::uint8_t>(0x40 + i));
        // The same reply is queued twice, so a second request made during the read also gets an
        // answer.
        terminal2.Reply(0, rest);
        terminal2.Reply(0, rest);

        // The area the read may fill is followed by bytes it must not touch.
        Bytes memory(c.asked + 32u, 0xEE);
        std::uint16_t count = c.asked;
        // Only the first `asked` bytes are passed as the span; the 32 bytes of 0xEE after them
        // must come through untouched.
        EXPECT_EQ(FileRead(s, 1, std::span(memory).first(c.asked), count, 0), c.result) << c.name;
        if (c.result != result::Ok) continue;
        // The count comes back as the smallest of asked, claimed and carried. A claim of 500 with
        // 13 carried and 10 asked gives 10, and a claim of 8 with 3 carried gives 3.
        EXPECT_EQ(count, c.got) << c.name;
        for (std::size_t i = 0; i < c.got; ++i)
            EXPECT_EQ(memory[i], static_cast<std::uint8_t>(0x40 + i)) << c.name << " " << i;
        for (std::size_t i = c.got; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], 0xEE) << c.name << " " << i;
    }
}

TEST_F(FileCommandsTest, ForcedDeleteOpensAndClosesAFileLeftOpen) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, Bytes>> replies;
        ResultCode result;
        std::vector<std::uint8_t> commands;
    };
    // As these cases trace it, status 9 on the first delete leads to open, close and a second
    // delete. Status 2 on the delete ends as FileNotFound, 8 on the open as CannotOpenPosFile, and
    // 9 on the second delete as PosFileOpened.
    const std::vector<Case> cases = {
        {"deleted at once", {{0, {}}}, result::Ok, {0x0B}},
        {"not there", {{2, {}}}, result::FileNotFound, {0x0B}},
        {"open on the terminal",
         {{9, {}}, {0, {0, 0x04}}, {0, {}}, {0, {}}},
         result::Ok,
         {0x0B, 0x05, 0x0A, 0x0B}},
        {"open, and the second delete refused",
         {{9, {}}, {0, {0, 0x04}}, {0, {}}, {9, {}}},
         result::PosFileOpened,
         {0x0B, 0x05, 0x0A, 0x0B}},
        {"open, but it cannot be opened",
         {{9, {}}, {8, {}}},
         result::CannotOpenPosFile,
         {0x0B, 0x05}},
    };
    for (const Case& c : cases) {
        LinkRig rig2;
        rig2.Open();
        ScriptedMonitor terminal2(rig2);
        MonitorSession s(rig2.link, rig2.context);
        for (const auto& [status, rest] : c.replies)
            terminal2.Reply(status, rest);
        EXPECT_EQ(FileDeleteForced(s, "AppFile2", 2, 1), c.result) << c.name;
        std::vector<std::uint8_t> commands;
        // Byte 1 of each recorded request is its command: 0x0B delete, 0x05 open, 0x0A close.
        for (const Bytes& r : terminal2.requests)
            commands.push_back(r[1]);
        EXPECT_EQ(commands, c.commands) << c.name;
        if (c.commands.size() > 2) {
            // Opened for reading under the same name and owner, and the handle it gave closed.
            EXPECT_EQ(terminal2.requests[1],
                      Framed(Concat(Concat({0x02, 0x05, 0x00, 0x13, 0x52}, Field("AppFile2", 17)),
                                    {0x02})))
                << c.name;
            // The close names handle 0x04, the second byte of the open reply.
            EXPECT_EQ(terminal2.requests[2][4], 0x04) << c.name;
            // The second delete is byte-for-byte the same frame as the first.
            EXPECT_EQ(terminal2.requests[3], terminal2.requests[0]) << c.name;
        }
    }
}

// A lost read reply still moved the terminal's position: the retry seeks back to where the read
// started, and is made only once that seek succeeded.
TEST(FileReadRetry, SeeksBackBeforeReadingAgain) {
    const Bytes wanted = {0x31, 0x32, 0x33, 0x34};
    struct Case {
        const char* name;
        std::function<void(ScriptedMonitor&)> script;
        ResultCode result;
        std::vector<std::uint8_t> commands;
        std::uint64_t minMs;  // on the rig's virtual clock
    };
    // A silent read costs 4000 ms and a silent seek 3000 ms per try, while a damaged reply is
    // dropped without waiting. With Silence(3) the read and both seek tries go unanswered, taking
    // 4000 + 2×3000 = 10000 ms, and no second read is sent.
    const std::vector<Case> cases = {
        {"lost reply, seek, read again",
         [&](ScriptedMonitor& t) {
             t.Silence();
             t.Reply(0);
             t.Reply(0, Concat({0x00, 0x04}, wanted));
         },
         result::Ok,
         {0x07, 0x06, 0x07},
         4000},
        {"damaged reply, seek, read again",
         [&](ScriptedMonitor& t) {
             // This is a read reply with status 0, count 4 and the wanted bytes, with its last
             // byte flipped. The read handles it like a lost reply, seeking back and reading
             // again, but with no timeout spent.
             Bytes damaged = BuildFrame(0x07, Concat({0x00, 0x00, 0x04}, wanted));
             damaged.back() ^= 0x01;
             t.ReplyRaw(damaged);
             t.Reply(0);
             t.Reply(0, Concat({0x00, 0x04}, wanted));
         },
         result::Ok,
         {0x07, 0x06, 0x07},
         0},
        {"seek back refused: no second read",
         [](ScriptedMonitor& t) {
             t.Silence();
             // The refused seek's status becomes the read's result, so the read is never repeated
             // from an unknown position.
             t.Reply(result::PosInvalidHandle);
         },
         result::PosInvalidHandle,
         {0x07, 0x06},
         4000},
        {"silent terminal: the seek's own two tries end it",
         [](ScriptedMonitor& t) { t.Silence(3); },
         result::NoReply,
         {0x07, 0x06, 0x06},
         4000 + 2 * 3000},
        {"a status is final",
         [](ScriptedMonitor& t) { t.Reply(result::PosInvalidHandle); },
         result::PosInvalidHandle,
         {0x07},
         0},
    };
    for (const Case& c : cases) {
        LinkRig rig;
        rig.Open();
        ScriptedMonitor terminal(rig);
        MonitorSession s(rig.link, rig.context);
        c.script(terminal);
        Bytes buf(4, 0);
        std::uint16_t count = 4;
        // The 4-byte read on handle 3 starts at offset 0x01020304, and the retry must seek back to
        // exactly that offset.
        EXPECT_EQ(FileRead(s, 3, buf, count, 0x01020304), c.result) << c.name;
        std::vector<std::uint8_t> commands;
        for (const Bytes& r : terminal.requests)
            commands.push_back(r[1]);
        EXPECT_EQ(commands, c.commands) << c.name;
        EXPECT_GE(rig.clock.NowMs(), c.minMs) << c.name;
        EXPECT_LT(rig.clock.NowMs(), c.minMs + 200) << c.name;
        if (commands.size() > 1) {
            // The seek-back frame holds handle 3, origin byte 0x01 as in the seek-from-the-start
            // case, then the read's starting offset.
            EXPECT_EQ(terminal.requests[1],
                      Framed({0x02, 0x06, 0x00, 0x06, 0x03, 0x01, 0x01, 0x02, 0x03, 0x04}))
                << c.name;
        }
        if (c.result == result::Ok) {
            EXPECT_EQ(buf, wanted) << c.name;
            EXPECT_EQ(count, 4) << c.name;
        }
    }
}

// The terminal's side of a rewrite: which commands came, and what was written.
struct Rewrite {
    // `commands` holds byte 1 of every request, `writes` the block of each write frame, and
    // `seeks` the offset of each seek frame.
    std::vector<std::uint8_t> commands;
    std::vector<Bytes> writes;
    std::vector<std::uint32_t> seeks;
    ResultCode result;
};

// Runs RewriteSystemFile on the SysPara file against a fresh rig, with the replies queued in
// order, then sorts the recorded requests by command. `minSize` is passed straight through; the
// cut case shows that a read shorter than it stops the rewrite.
Rewrite RunRewrite(const std::vector<std::pair<std::uint8_t, Bytes>>& replies,
                   const std::function<void(Bytes&)>& change, std::size_t minSize = 0) {
    LinkRig rig;
    rig.Open();
    ScriptedMonitor terminal(rig);
    MonitorSession session(rig.link, rig.context);
    for (const auto& [status, rest] : replies)
        terminal.Reply(status, rest);
    Rewrite out;
    out.result = RewriteSystemFile(session, "SysPara", minSize, change);
    for (const Bytes& r : terminal.requests) {
        out.commands.push_back(r[1]);
        if (r[1] == monitor_cmd::FileWrite) out.writes.push_back(ParseWrite(r).block);
        // The seek offset follows the handle and origin bytes, at frame index 6.
        if (r[1] == monitor_cmd::FileSeek) out.seeks.push_back(ReadU32Be(r.data() + 6));
    }
    return out;
}

// Builds read reply data: the content length as a big-endian count, then the content. Five bytes
// 1..5 give 00 05 01 02 03 04 05.
Bytes ReadReply(const Bytes& content) {
    Bytes rest(2);
    WriteU16Be(static_cast<std::uint16_t>(content.size()), rest.data());
    return Concat(rest, content);
}

TEST(RewriteSystemFile, ReadsChangesAndWritesBackWhole) {
    const Bytes content = {1, 2, 3, 4, 5};
    // The change also grows the buffer by one byte, so the write must carry the changed buffer
    // rather than the length that was read.
    const auto change = [](Bytes& b) {
        b[1] = 0x99;
        b.push_back(0x77);
    };
    const std::pair<std::uint8_t, Bytes> ok{0, {}};
    const std::pair<std::uint8_t, Bytes> full{result::PosStorageFull, {}};
    // The open reply's second byte, 0x02, becomes the handle used by the later commands.
    const std::pair<std::uint8_t, Bytes> open{0, {0, 0x02}};
    const std::pair<std::uint8_t, Bytes> read{0, ReadReply(content)};
    const Bytes changed = {1, 0x99, 3, 4, 5, 0x77};
    using C = std::vector<std::uint8_t>;

    // Normal path: open, read, close, then open again, write the whole changed content in one
    // frame, and close.
    const Rewrite first = RunRewrite({open, read, ok, open, ok, ok}, change);
    EXPECT_EQ(first.result, result::Ok);
    EXPECT_EQ(first.commands, (C{0x05, 0x07, 0x0A, 0x05, 0x08, 0x0A}));
    EXPECT_EQ(first.writes, std::vector<Bytes>{changed});

    // A refused write is followed by a seek to the start before it is tried again.
    const Rewrite second = RunRewrite({open, read, ok, open, full, ok, ok, ok}, change);
    EXPECT_EQ(second.result, result::Ok);
    EXPECT_EQ(second.commands, (C{0x05, 0x07, 0x0A, 0x05, 0x08, 0x06, 0x08, 0x0A}));
    EXPECT_EQ(second.writes, (std::vector<Bytes>{changed, changed}));
    // Each retried write is preceded by a seek to offset 0, so the whole changed buffer is written
    // again from the start.
    EXPECT_EQ(second.seeks, std::vector<std::uint32_t>{0});

    // Three refused writes end the rewrite with the last refusal. A seek to 0 follows each
    // refusal, the third included, and the file is closed last.
    const Rewrite never =
        RunRewrite({open, read, ok, open, full, ok, full, ok, full, ok, ok}, change);
    EXPECT_EQ(never.result, result::PosStorageFull);
    EXPECT_EQ(never.writes.size(), 3u);
    EXPECT_EQ(never.seeks, (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(never.commands.back(), monitor_cmd::FileClose);

    // A seek that fails ends the rewrite with its result and no further write.
    const Rewrite badSeek =
        RunRewrite({open, read, ok, open, full, {result::PosInvalidHandle, {}}}, change);
    EXPECT_EQ(badSeek.result, result::PosInvalidHandle);
    // The command list stops at the refused seek, and that seek's status is the result.
    EXPECT_EQ(badSeek.commands, (C{0x05, 0x07, 0x0A, 0x05, 0x08, 0x06}));

    // A failed read closes the file and writes nothing.
    const Rewrite badRead = RunRewrite({open, {result::PosInvalidHandle, {}}, ok}, change);
    EXPECT_EQ(badRead.result, result::PosInvalidHandle);
    EXPECT_EQ(badRead.commands, (C{0x05, 0x07, 0x0A}));

    // Less than the whole file came back: writing it would cut the file short.
    const Rewrite cut = RunRewrite({open, read, ok, open, ok, ok}, change, content.size() + 1);
    // With `minSize` 6 and only 5 bytes read, the rewrite returns NoReply after the first close
    // and never reopens the file.
    EXPECT_EQ(cut.result, result::NoReply);
    EXPECT_EQ(cut.commands, (C{0x05, 0x07, 0x0A}));

    const Rewrite missing = RunRewrite({{result::FileNotFound, {}}}, change);
    EXPECT_EQ(missing.result, result::FileNotFound);
    // When the first open is refused, nothing else is sent and its status is returned.
    EXPECT_EQ(missing.commands, (C{0x05}));
}

}  // namespace
}  // namespace dorvanes
