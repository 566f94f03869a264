// What the virtual terminal holds, written out for a person to look at: each flash area and, for
// the monitor, each file, into a folder, with a line per area giving its size and SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engine.h"

namespace dorvanes::sim {

struct HeldArea {
    std::string name;  // its file's name in the folder: "driver.bin", "file-255-SysPara"
    std::vector<std::uint8_t> bytes;
};

// Each flash area the terminal holds (a loader's areas once erased, the boot ROM terminal's BIOS
// and monitor, the monitor's flash once erased) and each of the monitor's files, "SysPara" among
// them; the base station's parameters as a read answers them; nothing for a terminal that keeps
// nothing.
std::vector<HeldArea> HeldAreas(const Personality& personality);

// A monitor file's name in the folder: "file-OWNER-NAME", with each character a file name could
// not hold safely written as %XX, so two files never share a name and none leaves the folder.
std::string DumpFileName(std::uint8_t owner, std::string_view name);

// The list a dump leaves in its folder, in sha256sum's form ("HEX  NAME" a line).
inline constexpr char kDumpList[] = "dorvanes-sim.sha256";

// Makes the folder when it is missing. One that holds anything but an earlier dump (no list) is
// refused, so a mistyped path never has a person's files written over.
bool PrepareDumpFolder(const std::string& folder, std::string* error);

struct AreaSummary {
    std::string name;
    std::size_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

std::vector<AreaSummary> Summarize(const std::vector<HeldArea>& areas);

// "NAME SIZE bytes sha256 HEX".
std::string SummaryLine(const AreaSummary& summary);

// Writes each area's file, each replaced whole or not at all, then the list; last, removes the
// files the earlier dump listed that this one no longer has (a file deleted on the terminal).
bool WriteDump(const std::string& folder, const std::vector<HeldArea>& areas,
               const std::vector<AreaSummary>& summaries, std::string* error);

}  // namespace dorvanes::sim
