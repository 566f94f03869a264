#include "jobs/driver_job.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/job_host.h"
#include "formats/app_image.h"
#include "formats/file_io.h"
#include "formats/provisioning.h"
#include "jobs/end_step.h"
#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "monitor/session.h"

namespace dorvanes {

namespace {

constexpr std::size_t kFlashPiece = 2048;
constexpr int kDriverVerifyVariant = 1;  // the monitor of a Q23 takes key B

bool IsBin(const std::string& path) {
    return ContainsNoCase(path, ".bin");
}

LoaderSession SessionFor(const DownloadJob& job, TerminalLink& link, JobContext& context) {
    LoaderSession session(link, context);
    session.portName = job.PortName();
    session.blockDivisor = job.blockDivisor;
    return session;
}

void ShowProgram(JobHost& host, int percent) {
    char text[48];
    std::snprintf(text, sizeof text, "Downloading program[%d%%]...", percent);
    host.SetStatus(text);
    host.SetProgress(percent);
}

ResultCode Q14DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    // Read before the handshake; each verdict is given where the loader's own step gives it.
    LoaderImage driver;
    LoaderImage font;
    if (job.driverEnabled && IsBin(job.driverFile)) driver = LoadLoaderImage(job.driverFile);
    if (job.driverFontEnabled) {
        font = LoadLoaderImage(job.driverFontFile, kFontLibraryLimit, result::FontTooLarge);
    }
    LoaderSession session = SessionFor(job, link, context);
    ResultCode code = LoaderHandshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    if (job.driverEnabled) {
        code = IsBin(job.driverFile) ? DriverDownload(session, driver) : result::FileTypeError;
    }
    if (code == result::Ok && job.driverFontEnabled) code = FontDownload(session, font);
    return LoaderEndJob(code, session);
}

ResultCode Q23DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    LoaderImage driver;
    if (job.driverEnabled && IsBin(job.driverFile)) driver = LoadLoaderImage(job.driverFile);
    MonitorSession session(link, context);
    session.portName = job.PortName();
    session.baud = job.BaudRate();
    session.useUsb = UsbAppliesTo(JobTab::Driver, job.useUsb);
    ResultCode code = MonitorHandshake(session);
    if (code == result::Ok) {
        context.host.SetStatus("Verifying ...");
        code = VerifyTool(session, EmbeddedKeys().verify[kDriverVerifyVariant]);
    }
    if (code == result::Ok && job.driverEnabled) {
        code = IsBin(job.driverFile) ? DriverViaMonitor(session, driver) : result::FileTypeError;
    }
    EndMonitorJob(code, session);
    return code;
}

ResultCode Unsupported(JobContext& context, TerminalLink& link, const char* what) {
    const ResultCode code = EndWithoutSession(result::ModelNotSupported, context, link);
    if (what != nullptr) context.host.SetStatus(what);
    return code;
}

// A boot image is neither an application nor a monitor image; a file that cannot be read keeps
// its own code.
ResultCode BiosKindCheck(const std::string& path, const LoaderImage& bios) {
    if (bios.code != result::Ok) return bios.code;
    const AppClassification c = ClassifyAppImageBytes(path, bios.bytes);
    if (c.code != result::Ok) return c.code;
    return c.kind == AppImageKind::Unknown ? result::Ok : result::FileFormatError;
}

ResultCode Q23ASystemInit(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    ResultCode code = result::NothingSelected;
    LoaderImage image;
    if (job.monitorEnabled) {
        if (!IsBin(job.monitorFile)) {
            code = result::FileTypeError;
        } else {
            image = LoadLoaderImage(job.monitorFile);
            if (image.code != result::Ok) {
                code = image.code;
            } else {
                // The system image is neither an application nor a monitor image.
                const AppClassification c = ClassifyAppImageBytes(job.monitorFile, image.bytes);
                code = c.code == result::Ok && c.kind == AppImageKind::Unknown
                           ? result::Ok
                           : result::FileFormatError;
            }
        }
    }
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    LoaderSession session = SessionFor(job, link, context);
    code = LoaderHandshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    return LoaderEndJob(DriverDownload(session, image), session);
}

ResultCode Q35SystemInit(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    LoaderImage bios;
    LoaderImage monitor;
    if (job.biosEnabled && IsBin(job.biosFile)) bios = LoadLoaderImage(job.biosFile);
    if (job.monitorEnabled) monitor = LoadLoaderImage(job.monitorFile);
    ResultCode code = result::Ok;
    if (job.biosEnabled) {
        code = IsBin(job.biosFile) ? BiosKindCheck(job.biosFile, bios) : result::FileTypeError;
        // With a monitor chosen too, the BIOS file's kind does not hold the job back; its name
        // still does: anything but a ".bin" written raw into the boot area leaves a terminal that
        // cannot start.
        if (job.monitorEnabled && code != result::FileTypeError) code = result::Ok;
    }
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    LoaderSession session = SessionFor(job, link, context);
    code = Q35Handshake(session);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    if (job.biosEnabled) code = Q35BootDownload(session, bios);
    if (code == result::Ok && job.monitorEnabled) code = Q35MonitorDownload(session, monitor);
    return LoaderEndJob(code, session);
}

}  // namespace

ResultCode DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    switch (job.posModel) {
        case PosModel::Q14S1:
            return Q14DriverJob(job, context, link);
        case PosModel::Q23:
            return Q23DriverJob(job, context, link);
        default:
            return Unsupported(context, link, nullptr);
    }
}

ResultCode DriverViaMonitor(MonitorSession& session, const LoaderImage& driver) {
    if (driver.code != result::Ok) return driver.code;
    if (driver.bytes.size() > kMonitorDriverLimit) return result::FileTypeError;
    JobContext& context = session.context;
    const std::size_t total = driver.bytes.size();
    context.host.SetStatus("Erasing FLASH...");
    ResultCode code = FlashErase(session, static_cast<std::uint16_t>(total));
    if (code != result::Ok) return code;
    ShowProgram(context.host, 0);
    for (std::size_t offset = 0; offset < total;) {
        if (context.StopRequested()) return result::Stopped;
        const std::size_t n = std::min(kFlashPiece, total - offset);
        code = FlashWrite(session, std::span(driver.bytes).subspan(offset, n),
                          static_cast<std::uint16_t>(offset));
        if (code != result::Ok) return code;
        offset += n;
        ShowProgram(context.host, static_cast<int>(offset * 100 / total));
    }
    return FlashFinish(session);
}

ResultCode SystemInitJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    switch (job.posModel) {
        case PosModel::Q23A:
            return Q23ASystemInit(job, context, link);
        case PosModel::Q35:
            return Q35SystemInit(job, context, link);
        case PosModel::Q14S1:
            return Unsupported(context, link,
                               "System Init for the Q14-S1 is not available in this version");
        case PosModel::Q23:
            return Unsupported(context, link,
                               "System Init for the Q23 is not available in this version");
        default:
            return Unsupported(context, link, nullptr);
    }
}

}  // namespace dorvanes
