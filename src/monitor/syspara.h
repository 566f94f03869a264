// "SysPara": the terminal's table of installed programs, its font entry and serial numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "monitor/session.h"

namespace dorvanes {

inline constexpr char kSysParaName[] = "SysPara";
inline constexpr std::size_t kSlotCount = 25;  // slot 0 the manager, 1-24 applications
inline constexpr std::size_t kSysParaSlotStatus = 36;
inline constexpr std::size_t kSysParaEntries = 61;
inline constexpr std::size_t kSysParaEntrySize = 62;
inline constexpr std::size_t kSysParaFontEntry = 1611;
inline constexpr std::size_t kSysParaFontAddress = 1628;
inline constexpr std::size_t kSysParaMinSize = 1632;

// What a registration writes.
struct SysParaChange {
    // kinds 0 and 1: the program just downloaded
    std::uint8_t slot = 0;
    std::array<std::uint8_t, 32> appName{};
    std::uint32_t loadAddress = 0;
    std::uint32_t mainAddress = 0;
    std::uint32_t eventAddress = 0;
    // kind 2: the font library's terminal file name
    std::string fontName;
    // kind 8: the serial numbers (an empty text leaves its field as it was)
    std::string serialPart1;
    std::string serialPart2;
};

// The bytes a read of "SysPara" must bring to be the whole file: every field the tool edits,
// and all that the session's file list says it holds (up to the 2000 one read takes).
std::size_t SysParaWholeSize(const MonitorSession& session);

// FileOpen "R", one FileRead of up to 2000 bytes, FileClose. A read shorter than
// SysParaWholeSize is a communication failure (255): a table read in part would lose the
// applications beyond it as soon as it is written back.
ResultCode ReadSysPara(MonitorSession& session, std::vector<std::uint8_t>& data);
// The same read taking the bytes as they came, however few: for a caller that judges them
// against the file list.
ResultCode ReadSysParaAsIs(MonitorSession& session, std::vector<std::uint8_t>& data);
// Writes `data` as the whole "SysPara": FileOpen "W" (creating it when it is gone), up to 3
// FileWrite with a seek back to 0 after each failed one, FileClose.
ResultCode WriteSysPara(MonitorSession& session, const std::vector<std::uint8_t>& data);
// The bytes a registration changes, in a table held in memory (at least kSysParaMinSize long):
// slot status, file name, name and addresses of change.slot; the font library's entry.
void PutProgramEntry(std::vector<std::uint8_t>& table, const SysParaChange& change);
void PutFontEntry(std::vector<std::uint8_t>& table, const std::string& fontName);
// kind 0/1 program, 2 font library, 8 serial numbers; 3-7 change nothing and return 0.
ResultCode RegisterInSysPara(MonitorSession& session, int kind, const SysParaChange& change);
ResultCode ClearAppSlot(MonitorSession& session, std::uint8_t slot);

}  // namespace dorvanes
