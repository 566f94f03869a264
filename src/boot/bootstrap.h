// Bringing the downloader into a Q14-S1's or Q23's RAM, through the boot ROM (to write a BIOS) or
// through the resident BIOS (to write a monitor), and the system download steps built on it.
// Each step returns a ResultCode; the job stops at the first that is not 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boot/loader.h"
#include "common/result.h"
#include "formats/provisioning.h"

namespace dorvanes {

// The downloader build as the terminal gets it: "00300000" and the program bytes.
std::vector<std::uint8_t> DlpgmImage(DlpgmBuild build);

// Both Q14-S1 ways wait up to a minute from the "Please press POWER-UP key..." prompt for the
// operator's key, ringing again every few seconds; without it they end with 14 and say so on the
// status line; Stop ends the wait at once.

// Q14-S1 through the boot ROM at 19200: register records, relay loader, run; then at 115200 the
// downloader as hex records, each echo compared with what was sent, run, POWER-UP, "Q"/"H"; then
// erase and write the BIOS.
ResultCode Q14BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios);
// Q14-S1 through its BIOS: "D"/"A" at 19200, then at 115200 "Q"/"H", the boot key challenge,
// the downloader loaded raw, POWER-UP, "Q"/"H".
ResultCode Q14BiosHandshake(LoaderSession& session);
// After Q14BiosHandshake: erase the monitor area and write the monitor.
ResultCode Q14MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor);

// Q23 boot ROM: "U" at 19200, then the rate records to 38400 and 115200.
ResultCode Q23BootHandshake(LoaderSession& session);
// After Q23BootHandshake: register records, the downloader as hex records and its run record,
// each echo compared with what was sent; then erase and write the BIOS.
ResultCode Q23BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios);
// Q23 through its BIOS: "U" until "OK" (or "U") at 19200; the link is closed after it.
ResultCode Q23BiosHandshake(LoaderSession& session);
// After Q23BiosHandshake: at 115200 the downloader loaded raw, then erase the monitor area and
// write the monitor.
ResultCode Q23MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor);

// Q14MonitorAfterBios and Q23MonitorAfterBios (after a BIOS step) are in boot/dlpgm.h.

}  // namespace dorvanes
