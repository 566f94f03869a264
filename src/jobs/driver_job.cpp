#include "jobs/driver_job.h"

#include <algorithm>
#include <string>

#include "boot/boot_chars.h"
#include "boot/q14s1.h"
#include "boot/q23.h"
#include "boot/q35.h"
#include "common/job_host.h"
#include "formats/provisioning.h"
#include "jobs/end_step.h"
#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "monitor/session.h"

namespace dorvanes {

namespace {

constexpr std::size_t kFlashPiece = 2048;
constexpr int kDriverVerifyVariant = 1;  // the monitor of a Q23 takes key B
constexpr char kProgramFormat[] = "Downloading program[%d%%]...";

LoaderSession SessionFor(const DownloadJob& job, TerminalLink& link, JobContext& context) {
    LoaderSession session(link, context);
    session.portName = job.PortName();
    session.blockDivisor = job.blockDivisor;
    return session;
}

// A job whose files were refused ends before the link is opened, saying which file and why.
ResultCode Refused(const FlashFiles& files, JobContext& context, TerminalLink& link) {
    if (!files.reason.empty()) {
        context.host.ShowMessage("Remarks", files.reason, MessageIcon::Warning);
    }
    return EndWithoutSession(files.code, context, link);
}

ResultCode Q14DriverJob(const DownloadJob& job, const FlashFiles& files, JobContext& context,
                        TerminalLink& link) {
    LoaderSession session = SessionFor(job, link, context);
    ResultCode code = LoaderHandshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    if (job.driverEnabled) code = DriverDownload(session, files.driver);
    if (code == result::Ok && job.driverFontEnabled) code = FontDownload(session, files.font);
    return LoaderEndJob(code, session);
}

ResultCode Q23DriverJob(const DownloadJob& job, const FlashFiles& files, JobContext& context,
                        TerminalLink& link) {
    MonitorSession session(link, context);
    session.portName = job.PortName();
    session.baud = job.BaudRate();
    session.useUsb = UsbAppliesTo(JobTab::Driver, job.useUsb);
    ResultCode code = MonitorHandshake(session);
    if (code == result::Ok) {
        context.host.SetStatus("Verifying ...");
        code = VerifyTool(session, EmbeddedKeys().verify[kDriverVerifyVariant]);
    }
    if (code == result::Ok && job.driverEnabled) code = DriverViaMonitor(session, files.driver);
    EndMonitorJob(code, session);
    return code;
}

ResultCode Q23ASystemInit(const DownloadJob& job, const FlashFiles& files, JobContext& context,
                          TerminalLink& link) {
    LoaderSession session = SessionFor(job, link, context);
    const ResultCode code = LoaderHandshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    return LoaderEndJob(DriverDownload(session, files.monitor), session);
}

ResultCode Q35SystemInit(const DownloadJob& job, const FlashFiles& files, JobContext& context,
                         TerminalLink& link) {
    LoaderSession session = SessionFor(job, link, context);
    ResultCode code = Q35Handshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    if (job.biosEnabled) code = Q35BootDownload(session, files.bios);
    if (code == result::Ok && job.monitorEnabled) code = Q35MonitorDownload(session, files.monitor);
    return LoaderEndJob(code, session);
}

ResultCode DlpgmSystemInit(const DownloadJob& job, const FlashFiles& files, JobContext& context,
                           TerminalLink& link) {
    LoaderSession session = SessionFor(job, link, context);
    const bool q14 = job.posModel == PosModel::Q14S1;
    const std::vector<std::uint8_t>& bios = files.bios.bytes;
    const std::vector<std::uint8_t>& monitor = files.monitor.bytes;
    ResultCode code = result::Ok;
    if (job.biosEnabled) {
        if (q14) {
            code = Q14BiosDownload(session, bios);
        } else {
            code = Q23BootHandshake(session);
            if (code == result::Ok) code = Q23BiosDownload(session, bios);
        }
        if (code == result::Ok && job.monitorEnabled) {
            code =
                q14 ? Q14MonitorAfterBios(session, monitor) : Q23MonitorAfterBios(session, monitor);
        }
    } else {
        code = q14 ? Q14BiosHandshake(session) : Q23BiosHandshake(session);
        if (code == result::Ok) {
            code =
                q14 ? Q14MonitorDownload(session, monitor) : Q23MonitorDownload(session, monitor);
        }
    }
    context.stopRequested.store(0);
    MonitorSession ending(link, context);
    ending.portName = session.portName;
    EndMonitorJob(code, ending);
    return code;
}

}  // namespace

// Every file is read and judged before the link is opened: nothing reaches the terminal, not
// even a handshake, unless everything the job will write can go.
ResultCode DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    const FlashFiles files = PrepareFlashFiles(JobTab::Driver, job);
    if (files.code != result::Ok) return Refused(files, context, link);
    if (job.posModel == PosModel::Q14S1) return Q14DriverJob(job, files, context, link);
    return Q23DriverJob(job, files, context, link);
}

ResultCode DriverViaMonitor(MonitorSession& session, const LoaderImage& driver) {
    if (driver.code != result::Ok) return driver.code;
    if (driver.bytes.size() > kMonitorDriverLimit) return result::FileTypeError;
    JobContext& context = session.context;
    const std::size_t total = driver.bytes.size();
    context.host.SetStatus("Erasing FLASH...");
    ResultCode code = FlashErase(session, static_cast<std::uint16_t>(total));
    if (code != result::Ok) return code;
    ShowPercent(context.host, kProgramFormat, 0);
    for (std::size_t offset = 0; offset < total;) {
        if (context.StopRequested()) return result::Stopped;
        const std::size_t n = std::min(kFlashPiece, total - offset);
        code = FlashWrite(session, std::span(driver.bytes).subspan(offset, n),
                          static_cast<std::uint16_t>(offset));
        if (code != result::Ok) return code;
        offset += n;
        ShowPercent(context.host, kProgramFormat, static_cast<int>(offset * 100 / total));
    }
    return FlashFinish(session);
}

ResultCode SystemInitJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    const FlashFiles files = PrepareFlashFiles(JobTab::SystemInit, job);
    if (files.code != result::Ok) return Refused(files, context, link);
    switch (job.posModel) {
        case PosModel::Q23A:
            return Q23ASystemInit(job, files, context, link);
        case PosModel::Q35:
            return Q35SystemInit(job, files, context, link);
        default:
            return DlpgmSystemInit(job, files, context, link);
    }
}

}  // namespace dorvanes
