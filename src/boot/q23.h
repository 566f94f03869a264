// The Q23: its System Init through the downloader (boot/dlpgm.h), brought into RAM through the
// boot ROM (to write a BIOS) or through the resident BIOS (to write a monitor). Its Driver tab goes
// through the monitor (DriverViaMonitor in jobs/driver_job.h). Each step returns a ResultCode;
// the job stops at the first that is not 0.
#pragma once

#include <cstdint>
#include <span>

#include "boot/loader.h"
#include "common/result.h"

namespace dorvanes {

// The System Init tab: the BIOS (and the monitor after it) through the boot ROM, or the monitor
// through the resident BIOS.
ResultCode Q23SystemInit(LoaderSession& session, const TickedImages& images);

// Boot ROM: "U" at 19200, then the rate records to 38400 and 115200.
ResultCode Q23BootHandshake(LoaderSession& session);
// After Q23BootHandshake: register records, the downloader as hex records and its run record,
// each echo compared with what was sent; then erase the whole flash and write the BIOS.
ResultCode Q23BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios);
// After Q23BiosDownload: write the monitor.
ResultCode Q23MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor);
// Through its BIOS: "U" until "OK" (or "U") at 19200; the link is closed after it.
ResultCode Q23BiosHandshake(LoaderSession& session);
// After Q23BiosHandshake: at 115200 the downloader loaded raw, then erase the monitor area and
// write the monitor.
ResultCode Q23MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor);

}  // namespace dorvanes
