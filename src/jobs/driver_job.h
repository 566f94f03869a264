// The Driver and System Init tabs' Download: drivers and font libraries, BIOS and monitor images,
// through the terminal's resident loader or its monitor, by terminal model.
#pragma once

#include "boot/loader.h"
#include "common/job_context.h"
#include "common/result.h"
#include "jobs/download_job.h"
#include "jobs/flash_files.h"

namespace dorvanes {

class TerminalLink;
struct MonitorSession;

// The model's row (jobs/model_table.h) says how. Q14-S1: driver, then font, through the loader.
// Q23: the driver programmed into flash through the monitor. The other models: 12, nothing sent.
// Every file is read and judged (PrepareFlashFiles) before the link is opened; a refusal names the
// file and why in a "Remarks" message.
ResultCode DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link);

// "Erasing FLASH...", the image in 2048-byte pieces at their offsets, then the finish.
ResultCode DriverViaMonitor(MonitorSession& session, const LoaderImage& driver);

// Q14-S1 and Q23: BIOS and monitor through the downloader, brought in through the boot ROM or the
// resident BIOS; Q23-A: the system image through the loader; Q35/Q28/Q46: boot and monitor
// through the family's loader. Every file is prepared, read and judged (PrepareFlashFiles) before
// the link is opened. The model's row says how.
ResultCode SystemInitJob(const DownloadJob& job, JobContext& context, TerminalLink& link);

}  // namespace dorvanes
