/*
 * Runs the Driver and System Init tabs' Download. PrepareFlashFiles reads and judges the job's
 * files first, and a refusal ends through Refused with no session. Otherwise StepsFor takes the
 * model's row and RunTab follows its route through the loader, the monitor or the downloader. Each
 * route ends in an end step that shows the result, clears StopRequested, closes the link and gives
 * the controls back.
 */
#include "jobs/driver_job.h"

#include <algorithm>
#include <string>

#include "boot/boot_chars.h"
#include "common/job_host.h"
#include "formats/provisioning.h"
#include "jobs/end_step.h"
#include "jobs/link_messages.h"
#include "jobs/model_table.h"
#include "link/terminal_link.h"
#include "monitor/session.h"

namespace dorvanes {

namespace {

constexpr std::size_t kFlashPiece = 2048;
constexpr char kProgramFormat[] = "Downloading program[%d%%]...";

LoaderSession SessionFor(const DownloadJob& job, TerminalLink& link, JobContext& context) {
    LoaderSession session(link, context);
    session.portName = job.PortName();
    session.blockDivisor = job.blockDivisor;
    return session;
}

// An unticked row gives a null pointer in place of its image. The others point into `files`, which
// must outlive the download.
TickedImages Ticked(const DownloadJob& job, const FlashFiles& files) {
    return {.driver = job.driverEnabled ? &files.driver : nullptr,
            .font = job.driverFontEnabled ? &files.font : nullptr,
            .bios = job.biosEnabled ? &files.bios : nullptr,
            .monitor = job.monitorEnabled ? &files.monitor : nullptr};
}

// A job whose files were refused ends before the link is opened, saying which file and why.
ResultCode Refused(const FlashFiles& files, JobContext& context, TerminalLink& link) {
    // An empty reason shows no message; the result code still reaches the status line.
    if (!files.reason.empty()) {
        context.host.ShowMessage("Remarks", files.reason, MessageIcon::Warning);
    }
    return EndWithoutSession(files.code, context, link);
}

// What one job works with: its choices, its files read, its context and link.
struct TabJob {
    const DownloadJob& job;
    const FlashFiles& files;
    JobContext& context;
    TerminalLink& link;
};

ResultCode ThroughLoader(const TabSteps& steps, const TabJob& t) {
    LoaderSession session = SessionFor(t.job, t.link, t.context);
    // A failed handshake ends without an end frame. After the download, LoaderEndJob sends one and
    // may turn the result into PosStopLoading.
    const ResultCode code = steps.handshake(session);
    if (code != result::Ok) return EndWithoutSession(code, t.context, t.link);
    return LoaderEndJob(steps.download(session, Ticked(t.job, t.files)), session);
}

ResultCode ThroughMonitor(const TabSteps& steps, const TabJob& t) {
    MonitorSession session(t.link, t.context);
    session.portName = t.job.PortName();
    session.baud = t.job.BaudRate();
    session.useUsb = UsbAppliesTo(JobTab::Driver, t.job.useUsb);
    ResultCode code = MonitorHandshake(session);
    if (code == result::Ok) {
        t.context.host.SetStatus("Verifying ...");
        code = VerifyTool(session, EmbeddedKeys().verify[steps.verifyVariant]);
    }
    // The driver goes only after a passed handshake and verification, and only when ticked. If it
    // is unticked, the job ends Ok with nothing written.
    if (code == result::Ok && t.job.driverEnabled) code = DriverViaMonitor(session, t.files.driver);
    // Every outcome, a failed handshake included, ends through EndMonitorJob.
    EndMonitorJob(code, session);
    return code;
}

ResultCode ThroughDownloader(const TabSteps& steps, const TabJob& t) {
    LoaderSession session = SessionFor(t.job, t.link, t.context);
    // No handshake precedes the download on this route.
    const ResultCode code = steps.download(session, Ticked(t.job, t.files));
    // A stop asked for during the download is dropped before the ending session is built, so the
    // end step starts with none pending.
    t.context.stopRequested.store(0);
    // A separate monitor session, sharing the loader's port name, carries the end step.
    MonitorSession ending(t.link, t.context);
    ending.portName = session.portName;
    EndMonitorJob(code, ending);
    return code;
}

ResultCode RunTab(const TabSteps& steps, const TabJob& t) {
    switch (steps.route) {
        case Route::Loader:
            return ThroughLoader(steps, t);
        case Route::Monitor:
            return ThroughMonitor(steps, t);
        case Route::Downloader:
            return ThroughDownloader(steps, t);
        case Route::None:
            break;
    }
    // Route::None, and any route value outside the cases, ends with ModelNotSupported before any
    // session.
    return EndWithoutSession(result::ModelNotSupported, t.context, t.link);
}

// The model's steps for the tab: none for a model without a row.
TabSteps StepsFor(PosModel model, JobTab tab) {
    const ModelRow* row = FindModelRow(model);
    if (!row) return {};
    // Any tab other than Driver takes the System Init steps.
    return tab == JobTab::Driver ? row->driver : row->systemInit;
}

}  // namespace

// Every file is read and judged before the link is opened: nothing reaches the terminal, not
// even a handshake, unless everything the job will write can go.
ResultCode DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    const FlashFiles files = PrepareFlashFiles(JobTab::Driver, job);
    if (files.code != result::Ok) return Refused(files, context, link);
    return RunTab(StepsFor(job.posModel, JobTab::Driver), {job, files, context, link});
}

ResultCode DriverViaMonitor(MonitorSession& session, const LoaderImage& driver) {
    // An image already refused returns its code. One above the monitor's limit is refused before
    // anything is erased.
    if (driver.code != result::Ok) return driver.code;
    if (driver.bytes.size() > kMonitorDriverLimit) return result::FileTypeError;
    JobContext& context = session.context;
    const std::size_t total = driver.bytes.size();
    context.host.SetStatus("Erasing FLASH...");
    // The limit checked above keeps the size and each offset within their 16-bit fields.
    ResultCode code = FlashErase(session, static_cast<std::uint16_t>(total));
    if (code != result::Ok) return code;
    ShowPercent(context.host, kProgramFormat, 0);
    // For 5000 bytes the pieces are 2048, 2048 and 904 at offsets 0, 2048 and 4096, shown as 40%,
    // 81% and 100%. A stop noticed before a piece returns Stopped without the finish.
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
    return RunTab(StepsFor(job.posModel, JobTab::SystemInit), {job, files, context, link});
}

}  // namespace dorvanes
