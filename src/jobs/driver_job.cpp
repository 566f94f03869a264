#include "jobs/driver_job.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "boot/bootstrap.h"
#include "boot/dlpgm.h"
#include "common/job_host.h"
#include "formats/app_image.h"
#include "formats/file_io.h"
#include "formats/provisioning.h"
#include "formats/srecord.h"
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

ResultCode Unsupported(JobContext& context, TerminalLink& link) {
    return EndWithoutSession(result::ModelNotSupported, context, link);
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

// The BIOS (".dwn", converted) and the monitor (converted, or a headered ".bin") prepared and
// read whole before the terminal is touched: a bad file never leaves it half written.
ResultCode PrepareSystemFiles(const DownloadJob& job, SystemImage& bios, SystemImage& monitor) {
    if (job.biosEnabled) {
        std::string bin;
        std::string message;
        const ResultCode code = ConvertDwnToBin(job.biosFile, bin, message);
        if (code != result::Ok) return code;
        bios = LoadSystemImage(bin);
        if (bios.code != result::Ok) return bios.code;
    }
    if (job.monitorEnabled) {
        std::string path = job.monitorFile;
        if (!IsBin(path)) {
            std::string message;
            const ResultCode code = ConvertDwnToBin(job.monitorFile, path, message);
            if (code != result::Ok) return code;
        } else {
            const AppClassification c = ClassifyAppImage(path);
            if (c.code == result::FileNotFound) return c.code;
            if (c.code != result::Ok || c.kind != AppImageKind::Headered)
                return result::FileFormatError;
        }
        monitor = LoadSystemImage(path);
        if (monitor.code != result::Ok) return monitor.code;
    }
    return result::Ok;
}

ResultCode DlpgmSystemInit(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    SystemImage bios;
    SystemImage monitor;
    ResultCode code = PrepareSystemFiles(job, bios, monitor);
    if (code != result::Ok) return EndWithoutSession(code, context, link);
    LoaderSession session = SessionFor(job, link, context);
    const bool q14 = job.posModel == PosModel::Q14S1;
    if (job.biosEnabled) {
        if (q14) {
            code = Q14BiosDownload(session, bios.bytes);
        } else {
            code = Q23BootHandshake(session);
            if (code == result::Ok) code = Q23BiosDownload(session, bios.bytes);
        }
        if (code == result::Ok && job.monitorEnabled) {
            code = q14 ? Q14MonitorAfterBios(session, monitor.bytes)
                       : Q23MonitorAfterBios(session, monitor.bytes);
        }
    } else {
        code = q14 ? Q14BiosHandshake(session) : Q23BiosHandshake(session);
        if (code == result::Ok) {
            code = q14 ? Q14MonitorDownload(session, monitor.bytes)
                       : Q23MonitorDownload(session, monitor.bytes);
        }
    }
    context.stopRequested.store(0);
    MonitorSession ending(link, context);
    ending.portName = session.portName;
    EndMonitorJob(code, ending);
    return code;
}

}  // namespace

ResultCode DriverJob(const DownloadJob& job, JobContext& context, TerminalLink& link) {
    switch (job.posModel) {
        case PosModel::Q14S1:
            return Q14DriverJob(job, context, link);
        case PosModel::Q23:
            return Q23DriverJob(job, context, link);
        default:
            return Unsupported(context, link);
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
        case PosModel::Q23:
            return DlpgmSystemInit(job, context, link);
        default:
            return Unsupported(context, link);
    }
}

}  // namespace dorvanes
