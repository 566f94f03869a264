// The directory read against a scripted terminal: what it makes of reads that come back short.
#include "jobs/app_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "monitor/session.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

// A read reply's data after the status: the count, then the bytes.
Bytes ReadReply(const Bytes& content) {
    Bytes rest(2);
    WriteU16Be(static_cast<std::uint16_t>(content.size()), rest.data());
    rest.insert(rest.end(), content.begin(), content.end());
    return rest;
}

Bytes ListEntry(std::uint8_t owner, std::uint8_t type, const std::string& name,
                std::uint32_t size) {
    Bytes e(24, 0);
    e[1] = owner;
    e[2] = type;
    std::copy(name.begin(), name.end(), e.begin() + 3);
    WriteU32Be(size, e.data() + 20);
    return e;
}

// A terminal with one application in slot 1 ("AppFile1"). Each case says how many bytes the
// reads bring and what the file list says the files hold: bytes missing from a file that has
// them were lost on the way, and the read fails; a program file that is really that short is a
// download that stopped part-way, listed as damaged; a "SysPara" that is really shorter than its
// table is a damaged table, not a line fault.
TEST(ReadAppDirectory, ShortReadsAreJudgedByTheFileList) {
    struct Case {
        const char* name;
        std::size_t sysParaRead;
        std::uint32_t sysParaListed;
        std::size_t headRead;  // bytes of the program's first 20
        std::uint32_t programListed;
        ResultCode result;
    };
    const Case cases[] = {
        {"a program file shorter than its header is damaged", 2000, 2000, 10, 10, result::Ok},
        {"a header cut short on the way", 2000, 2000, 10, 5000, result::NoReply},
        {"\"SysPara\" cut short on the way", 1800, 2000, 10, 10, result::NoReply},
        {"\"SysPara\" of its listed size", 1800, 1800, 10, 10, result::Ok},
        {"\"SysPara\" shorter than its fields", 1000, 1000, 10, 10, kAppTableDamaged},
        {"an empty \"SysPara\"", 0, 0, 10, 10, kAppTableDamaged},
        {"\"SysPara\" cut below its fields on the way", 1000, 2000, 10, 10, result::NoReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        rig.Open();
        ScriptedMonitor terminal(rig);
        MonitorSession session(rig.link, rig.context);

        Bytes sysPara(c.sysParaRead, 0);
        if (sysPara.size() > 61 + 62) {
            sysPara[36 + 1] = 3;
            const std::string file = "AppFile1";
            std::copy(file.begin(), file.end(), sysPara.begin() + 61 + 62);
        }
        Bytes list{2};
        const Bytes a = ListEntry(255, 5, "SysPara", c.sysParaListed);
        const Bytes b = ListEntry(255, 1, "AppFile1", c.programListed);
        list.insert(list.end(), a.begin(), a.end());
        list.insert(list.end(), b.begin(), b.end());

        terminal.Reply(0, {0, 1});              // open "SysPara"
        terminal.Reply(0, ReadReply(sysPara));  // read
        terminal.Reply(0);                      // close
        if (c.sysParaRead >= 1632) {
            terminal.Reply(0, {0, 2});                           // open "AppFile1"
            terminal.Reply(0, ReadReply(Bytes(c.headRead, 0)));  // its first bytes
            terminal.Reply(0);                                   // close
        }
        terminal.Reply(0, list);

        AppDirectory dir;
        EXPECT_EQ(ReadAppDirectory(session, 0, dir), c.result);
        EXPECT_EQ(terminal.Pending(), 0u);
        EXPECT_EQ(dir.tableDamaged, c.result == kAppTableDamaged);
        if (c.result == result::Ok) {
            EXPECT_EQ(dir.appCount, 1);
            // Nothing of the program is shown, but the slot the entry stands for.
            AppInfoBlock slotOnly;
            slotOnly.SetAppNumber(1);
            EXPECT_EQ(dir.appInfoRecord[0].bytes, slotOnly.bytes);
            EXPECT_EQ(dir.programState[0], ProgramState::Incomplete);
            EXPECT_EQ(session.sysParaListedSize, c.sysParaListed);
        }
    }
}

}  // namespace
}  // namespace dorvanes
