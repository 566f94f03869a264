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

struct AppDirectory {
    using SysParaRecord = std::array<std::uint8_t, kSysParaEntrySize>;

    std::uint8_t appCount = 0;                           // slots in use
    std::array<std::uint8_t, kSlotCount> slotStatus{};   // "SysPara" status byte of each slot
    std::array<std::uint8_t, kSlotCount> slotOfEntry{};  // slot of each entry, in slot order
    std::array<SysParaRecord, kSlotCount> sysParaEntry{};
    std::array<AppInfoBlock, kSlotCount> appInfoRecord{};  // all zero when unreadable
    std::vector<TerminalFileEntry> fileEntries;            // at most kMaxFileEntries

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
    void Clear() { *this = AppDirectory{}; }
};

// Clears `dir` and reads "SysPara", each program's information record and the file list.
// An application whose record cannot be read stays all zero (and is not listed).
ResultCode ReadAppDirectory(MonitorSession& session, int variant, AppDirectory& dir);

}  // namespace dorvanes
