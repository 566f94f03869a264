/*
 * Checks the SysPara table edits against a scripted terminal. Each test builds a SysParaTerminal
 * whose six queued replies answer an open, read and close for reading, then an open, write and
 * close for writing. It runs ReadSysPara, RegisterInSysPara or ClearAppSlot on that terminal's
 * session and compares the written-back bytes with the table that was served. Changed and Range
 * turn those comparisons into offset lists, so each test states exactly which bytes may move.
 * Other tests cover refused slots, kinds that send nothing, reads too short to write back, and a
 * failing open.
 */
#include "monitor/syspara.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "monitor/file_commands.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFill = 0xA5;

// A terminal holding `sysPara`: it answers the read, then takes the whole write.
struct SysParaTerminal {
    // The six replies answer the requests in turn, so a writing call must open, read and close
    // before it opens again to write. Each open reply carries the handle the later requests use:
    // 0x01 for the read and 0x02 for the write.
    explicit SysParaTerminal(const Bytes& sysPara) {
        rig.Open();
        Bytes readReply(2);
        // The read reply is the table length as a big-endian 16-bit count followed by the table
        // itself; a 1700-byte table is prefixed by 0x06 0xA4.
        WriteU16Be(static_cast<std::uint16_t>(sysPara.size()), readReply.data());
        readReply.insert(readReply.end(), sysPara.begin(), sysPara.end());
        terminal.Reply(0, {0, 0x01});  // open R
        terminal.Reply(0, readReply);  // read
        terminal.Reply(0);             // close
        terminal.Reply(0, {0, 0x02});  // open W
        terminal.Reply(0);             // write
        terminal.Reply(0);             // close
    }

    // The bytes written back; empty when nothing was written.
    Bytes Written() const {
        // Takes the first FileWrite request's bytes from offset 8 up to, but not including, its
        // last byte. The tests compare this with the table that was served.
        for (const Bytes& r : terminal.requests) {
            if (r[1] == monitor_cmd::FileWrite) return Bytes(r.begin() + 8, r.end() - 1);
        }
        return {};
    }

    // Members are built in declaration order, and terminal and session are built from rig, so rig
    // must stay first.
    LinkRig rig;
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
};

// Offsets where `after` differs from `before` (both the same length).
std::vector<std::size_t> Changed(const Bytes& before, const Bytes& after) {
    // Walks before's length only, so after must be at least as long as before.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) out.push_back(i);
    return out;
}

// Both ends are included: Range(8, 31) yields 24 offsets.
std::vector<std::size_t> Range(std::size_t first, std::size_t last) {
    std::vector<std::size_t> out;
    for (std::size_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// The read request asks for 2000 bytes (bytes 5 and 6, big-endian), while only 1700 are served,
// and the whole reply still comes back as data.
TEST(SysPara, ReadSysParaOpensReadsAndCloses) {
    const Bytes content(1700, kFill);
    SysParaTerminal t(content);
    Bytes data;
    ASSERT_EQ(ReadSysPara(t.session, data), result::Ok);
    EXPECT_EQ(data, content);
    ASSERT_EQ(t.terminal.requests.size(), 3u);
    EXPECT_EQ(t.terminal.requests[0][4], 0x52);
    EXPECT_EQ(t.terminal.requests[0][22], 0xFF);  // owner: system
    EXPECT_EQ(t.terminal.requests[1][4], 0x01);   // the handle opened
    EXPECT_EQ(ReadU16Be(t.terminal.requests[1].data() + 5), 2000);
    EXPECT_EQ(t.terminal.requests[2][1], monitor_cmd::FileClose);
}

// Kind 0 with slot 0 sets the status byte at 36 to 3 and fills the 62-byte entry at 61. The entry
// holds a 17-byte zero-padded name at 61..77, appName from 78, and the three big-endian addresses
// at 111, 115 and 119.
TEST(SysPara, RegisterManagerProgram) {
    const Bytes before(1700, kFill);
    SysParaTerminal t(before);
    SysParaChange change;
    change.slot = 0;
    for (std::size_t i = 0; i < change.appName.size(); ++i)
        change.appName[i] = static_cast<std::uint8_t>('a' + i % 26);
    change.loadAddress = 0x00010000;
    change.mainAddress = 0x00010020;
    change.eventAddress = 0x0001002C;

    ASSERT_EQ(RegisterInSysPara(t.session, 0, change), result::Ok);
    const Bytes after = t.Written();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[36], 3);
    const std::string name = "AppFile0";
    for (std::size_t i = 0; i < 17; ++i)
        EXPECT_EQ(after[61 + i], i < name.size() ? name[i] : 0) << i;
    EXPECT_TRUE(std::equal(change.appName.begin(), change.appName.end(), after.begin() + 78));
    EXPECT_EQ(after[61 + 49], kFill);  // not the tool's to write
    EXPECT_EQ(ReadU32Be(after.data() + 61 + 50), 0x00010000u);
    EXPECT_EQ(ReadU32Be(after.data() + 61 + 54), 0x00010020u);
    EXPECT_EQ(ReadU32Be(after.data() + 61 + 58), 0x0001002Cu);
    // Nothing outside the status byte and the entry moved.
    for (std::size_t i : Changed(before, after))
        EXPECT_TRUE(i == 36 || (i >= 61 && i < 123)) << i;
}

// The status byte for a slot sits at 36 + slot (60 for slot 24), and its entry at 61 + 62 * slot
// (1549 for slot 24). A 1632-byte table holds slots 0 to 24, with the last entry ending at 1610.
TEST(SysPara, RegisterApplicationSlotAndRefuseSlotsThatDoNotExist) {
    const Bytes before(1632, 0);
    SysParaTerminal t(before);
    SysParaChange change;
    change.slot = 24;
    ASSERT_EQ(RegisterInSysPara(t.session, 1, change), result::Ok);
    const Bytes after = t.Written();
    EXPECT_EQ(after[60], 3);
    const std::size_t entry = 61 + 62 * 24;
    EXPECT_EQ(std::string(after.begin() + entry, after.begin() + entry + 9), "AppFile24");

    // There is no slot 25: nothing is read or written.
    SysParaTerminal none(before);
    change.slot = 25;
    // Slot 25 is refused before the session sends any request.
    EXPECT_EQ(RegisterInSysPara(none.session, 1, change), result::TooManyApplications);
    EXPECT_TRUE(none.terminal.requests.empty());
}

// The font field starts at 1611 = 61 + 62 * 25, right after the last entry. It is a 17-byte
// zero-padded name followed by four fixed bytes, 21 bytes in all, ending at 1631.
TEST(SysPara, RegisterFontLibrary) {
    const Bytes before(1700, kFill);
    SysParaTerminal t(before);
    SysParaChange change;
    change.fontName = "FontLib";
    ASSERT_EQ(RegisterInSysPara(t.session, 2, change), result::Ok);
    const Bytes after = t.Written();
    EXPECT_EQ(Bytes(after.begin() + 1611, after.begin() + 1632),
              (Bytes{'F', 'o', 'n', 't', 'L', 'i', 'b',  0,    0,    0,   0,
                     0,   0,   0,   0,   0,   0,   0x00, 0x50, 0x00, 0x00}));
    for (std::size_t i : Changed(before, after))
        EXPECT_TRUE(i >= 1611 && i < 1632) << i;
}

// Kind 8 writes serialPart1 into bytes 0-7 and serialPart2 into bytes 8-31, each zero-padded. An
// empty part leaves its own field untouched, so "neither" still writes the table back with nothing
// changed.
TEST(SysPara, SerialNumbers) {
    struct Case {
        const char* name;
        std::string part1, part2;
        std::vector<std::size_t> changed;  // offsets that must change, and no others
        Bytes first32;
    };
    const std::string second23 = "ABCDEFGHIJKLMNOPQRSTUVW";
    Bytes onlySecond(8, kFill);
    onlySecond.insert(onlySecond.end(), second23.begin(), second23.end());
    onlySecond.push_back(0);
    Bytes both = {'1', '2', '3', 0, 0, 0, 0, 0, 'X', 'Y'};
    both.resize(32, 0);
    const std::vector<Case> cases = {
        // An empty first text keeps bytes 0-7; 23 characters then one zero byte.
        {"second only", "", second23, Range(8, 31), onlySecond},
        {"both", "123", "XY", Range(0, 31), both},
        {"neither", "", "", {}, Bytes(32, kFill)},
    };
    for (const Case& c : cases) {
        const Bytes before(1632, kFill);
        SysParaTerminal t(before);
        SysParaChange change;
        change.serialPart1 = c.part1;
        change.serialPart2 = c.part2;
        ASSERT_EQ(RegisterInSysPara(t.session, 8, change), result::Ok) << c.name;
        const Bytes after = t.Written();
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 32), c.first32) << c.name;
        EXPECT_EQ(Changed(before, after), c.changed) << c.name;
    }
}

// Kinds 3 to 7 return Ok without sending a single request, even when fields such as fontName are
// set.
TEST(SysPara, KindsThreeToSevenTouchNothing) {
    for (int kind = 3; kind <= 7; ++kind) {
        SysParaTerminal t(Bytes(1632, kFill));
        SysParaChange change;
        change.fontName = "FontLib";
        EXPECT_EQ(RegisterInSysPara(t.session, kind, change), result::Ok) << kind;
        EXPECT_TRUE(t.terminal.requests.empty()) << kind;
    }
}

// Slot 5 zeroes the status byte at 36 + 5 = 41 and the entry at 61 + 62 * 5 = 371 through 432.
TEST(SysPara, ClearAppSlot) {
    const Bytes before(1700, kFill);
    SysParaTerminal t(before);
    ASSERT_EQ(ClearAppSlot(t.session, 5), result::Ok);
    const Bytes after = t.Written();
    std::vector<std::size_t> expected = {41};
    const auto entry = Range(371, 432);
    expected.insert(expected.end(), entry.begin(), entry.end());
    EXPECT_EQ(Changed(before, after), expected);
    EXPECT_EQ(after[41], 0);
    EXPECT_TRUE(
        std::all_of(after.begin() + 371, after.begin() + 433, [](auto b) { return b == 0; }));

    // Out of range: written back unchanged.
    SysParaTerminal out(before);
    // Unlike RegisterInSysPara, an out-of-range slot here still reads and writes the table back,
    // and the call reports Ok.
    ASSERT_EQ(ClearAppSlot(out.session, 25), result::Ok);
    EXPECT_EQ(out.Written(), before);
}

// A "SysPara" read that brings less than the fields the tool writes, or less than the file list
// says the file holds, is not the whole table: writing it back would drop what was not read.
TEST(SysPara, ShortReadIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::size_t read;          // bytes the terminal's read reply carries
        std::uint32_t listedSize;  // "SysPara"'s size in the session's file list; 0 none
        ResultCode result;
    };
    // With no listed size, only kSysParaMinSize matters. With a listed size, the read must reach
    // it, except where the listing exceeds the 2000 bytes one read asks for, as in the last case.
    const Case cases[] = {
        {"100 bytes", 100, 0, result::NoReply},
        {"one byte short of the fields", kSysParaMinSize - 1, 0, result::NoReply},
        {"exactly the fields", kSysParaMinSize, 0, result::Ok},
        {"short of the listed size", 1700, 1800, result::NoReply},
        {"the listed size", 1800, 1800, result::Ok},
        {"listed larger than one read takes", 2000, 2400, result::Ok},
    };
    // Every case runs all five operations, so a short read must be refused the same way whichever
    // field would have been edited.
    const std::vector<std::pair<const char*, std::function<ResultCode(MonitorSession&)>>> changes =
        {
            {"font",
             [](MonitorSession& s) {
                 SysParaChange c;
                 c.fontName = "FontLib";
                 return RegisterInSysPara(s, 2, c);
             }},
            {"program in slot 24",
             [](MonitorSession& s) {
                 SysParaChange c;
                 c.slot = 24;
                 return RegisterInSysPara(s, 1, c);
             }},
            {"serial numbers",
             [](MonitorSession& s) {
                 SysParaChange c;
                 c.serialPart1 = "SN1";
                 return RegisterInSysPara(s, 8, c);
             }},
            {"clear slot 1", [](MonitorSession& s) { return ClearAppSlot(s, 1); }},
            {"read only",
             [](MonitorSession& s) {
                 Bytes data;
                 const ResultCode code = ReadSysPara(s, data);
                 if (code != result::Ok) {
                     // A refused read must not hand back the partial table either.
                     EXPECT_TRUE(data.empty());
                 }
                 return code;
             }},
        };
    for (const Case& c : cases) {
        for (const auto& [label, run] : changes) {
            SCOPED_TRACE(std::string(c.name) + ", " + label);
            const Bytes before(c.read, kFill);
            SysParaTerminal t(before);
            // The listed size is taken from the session, so it is set before the operation runs.
            t.session.sysParaListedSize = c.listedSize;
            EXPECT_EQ(run(t.session), c.result);
            if (c.result != result::Ok || std::string(label) == "read only") {
                EXPECT_TRUE(t.Written().empty());
            } else {
                // An accepted change writes back exactly as many bytes as were read.
                EXPECT_EQ(t.Written().size(), before.size());
            }
        }
    }
}

TEST(SysPara, ReadFailureEndsWithoutWriting) {
    LinkRig rig;
    rig.Open();
    ScriptedMonitor terminal(rig);
    MonitorSession session(rig.link, rig.context);
    // Only this one reply is queued: ClearAppSlot's open gets FileNotFound, and
    // RegisterInSysPara's opens then get no answer at all.
    terminal.Reply(result::FileNotFound);
    EXPECT_EQ(ClearAppSlot(session, 1), result::FileNotFound);
    SysParaChange change;
    EXPECT_EQ(RegisterInSysPara(session, 0, change), result::NoReply);
    // RegisterInSysPara therefore sends its open twice without an answer and never gets as far as
    // a read.
    ASSERT_EQ(terminal.requests.size(), 3u);  // one refused open, then two unanswered
    for (const Bytes& r : terminal.requests)
        EXPECT_EQ(r[1], monitor_cmd::FileOpen);
}

}  // namespace
}  // namespace dorvanes
