// The Q14-S1: its System Init through the downloader (boot/dlpgm.h), brought into RAM through the
// boot ROM (to write a BIOS) or through the resident BIOS (to write a monitor); its Driver tab
// through the resident framed loader (boot/loader.h). Each step returns a ResultCode; the job
// stops at the first that is not 0.
#pragma once

#include <cstdint>
#include <span>

#include "boot/loader.h"
#include "common/result.h"

namespace dorvanes {

// The System Init tab: the BIOS (and the monitor after it) through the boot ROM, or the monitor
// through the resident BIOS.
ResultCode Q14SystemInit(LoaderSession& session, const TickedImages& images);
// The Driver tab, after LoaderHandshake: the driver when ticked, then the font library when
// ticked.
ResultCode Q14DriverDownload(LoaderSession& session, const TickedImages& images);

// Both ways wait up to a minute from the "Please press POWER-UP key..." prompt for the operator's
// key, ringing again every few seconds; without it they end with 14 and say so on the status
// line; Stop ends the wait at once.

// Through the boot ROM at 19200: register records, relay loader, run; then at 115200 the
// downloader as hex records, each echo compared with what was sent, run, POWER-UP, "Q"/"H"; then
// erase the whole flash and write the BIOS.
ResultCode Q14BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios);
// After Q14BiosDownload: write the monitor.
ResultCode Q14MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor);
// Through its BIOS: "D"/"A" at 19200, then at 115200 "Q"/"H", the boot key challenge, the
// downloader loaded raw, POWER-UP, "Q"/"H".
ResultCode Q14BiosHandshake(LoaderSession& session);
// After Q14BiosHandshake: erase the monitor area and write the monitor.
ResultCode Q14MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor);

}  // namespace dorvanes
