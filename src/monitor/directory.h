// The terminal's application directory: "SysPara"'s slots, each program's information record
// and the file list, read through the terminal's file commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "formats/app_image.h"
#include "monitor/session.h"
#include "monitor/syspara.h"

namespace dorvanes {

inline constexpr std::size_t kMaxFileEntries = 256;

// The result when "SysPara" on the terminal is shorter than its table of applications (or
// gone): the terminal's file is not in the form the tool can use, and no job can go on with it.
inline constexpr ResultCode kAppTableDamaged = result::FileFormatError;

// How a listed application's program file stands on the terminal.
enum class ProgramState : std::uint8_t {
    Complete,    // its record was read and it ends with the end marker
    Incomplete,  // shorter than its own header says, or without the end marker: a download
                 // that stopped part-way
    Missing,     // not in the terminal's file list
    Unreadable,  // the terminal refused to read it on every try, or its header locates nothing
};
const char* ProgramStateName(ProgramState state);  // "complete", "incomplete", ...

struct AppDirectory {
    using SysParaRecord = std::array<std::uint8_t, kSysParaEntrySize>;

    std::uint8_t appCount = 0;                           // slots in use
    std::array<std::uint8_t, kSlotCount> slotStatus{};   // "SysPara" status byte of each slot
    std::array<std::uint8_t, kSlotCount> slotOfEntry{};  // slot of each entry, in slot order
    std::array<SysParaRecord, kSlotCount> sysParaEntry{};
    // All zero but the slot (offset 182) when the program is not complete: nothing of a
    // half-written program is shown as installed.
    std::array<AppInfoBlock, kSlotCount> appInfoRecord{};
    std::array<ProgramState, kSlotCount> programState{};  // of each entry
    std::vector<TerminalFileEntry> fileEntries;           // at most kMaxFileEntries
    // The last read found "SysPara" shorter than its table; nothing else was read then.
    bool tableDamaged = false;

    // The list as the window shows it: one line per readable application, the directory entry
    // behind each line, and the selected line (-1: none).
    std::vector<std::string> listLines;
    std::vector<std::uint8_t> listEntries;
    int selectedLine = -1;

    std::uint16_t FileCount() const { return static_cast<std::uint16_t>(fileEntries.size()); }
    // Entry k's program file name (offset 0) and display name (offset 17), up to a zero byte.
    std::string ProgramFileName(std::size_t k) const;
    std::string SysParaName(std::size_t k) const;
    // The first file list entry named `name`, or null.
    const TerminalFileEntry* FindFile(const std::string& name) const;
    bool Damaged(std::size_t k) const { return programState[k] != ProgramState::Complete; }
    void Clear() { *this = AppDirectory{}; }
};

// Clears `dir` and reads "SysPara", each program's information record, the file list and the
// end of each program file. A refused read is tried again (3 tries in all); a program that is
// still unreadable, cut short or gone is kept as a damaged entry. A "SysPara" read that comes
// back short is judged by the file list: a table the list shows as short is kAppTableDamaged
// (with tableDamaged set), one the list shows whole was cut on the way (255).
ResultCode ReadAppDirectory(MonitorSession& session, int variant, AppDirectory& dir);

// What a rebuild of the application table did.
struct TableRebuild {
    struct Registered {
        std::uint8_t slot = 0;
        std::string name;  // the information block's first 32 bytes, up to a zero byte
    };
    struct LeftOut {
        std::string file;
        std::string reason;
    };
    bool rebuilt = false;  // false: "SysPara" was whole and nothing was written
    std::vector<Registered> registered;
    std::vector<LeftOut> leftOut;  // program files that were not registered, and why
};

// The way out of a damaged "SysPara" that keeps the installed applications: registers every
// complete program file "AppFile<n>" on the terminal in slot n, from its own information block
// (the load address of a headered program found by where that block lies), and the font library
// when "FontLib" is there; keeps the serial numbers and whatever else was still readable, and
// writes the table whole. Incomplete or unlocatable programs are left out and reported. A
// "SysPara" the file list shows whole is left as it is.
ResultCode RebuildAppTable(MonitorSession& session, int variant, TableRebuild& report);

}  // namespace dorvanes
