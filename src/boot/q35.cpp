/*
 * Sends system images to the Q35 family and the Q23-A through the resident framed loader.
 * Q35SystemInit writes the boot image and then the monitor, each by erasing its area and then
 * sending its bytes in blocks. The first non-Ok ResultCode ends the sequence, so a failed boot
 * write never reaches the monitor. Q23ASystemInit instead hands its one image to DriverDownload.
 */
#include "boot/q35.h"

namespace dorvanes {

namespace {

ResultCode Q35AreaDownload(LoaderSession& session, const LoaderImage& image, std::uint8_t erase,
                           const char* eraseText, std::uint8_t block, const char* loadText) {
    // An image that did not load keeps its own code, and nothing is erased for it.
    if (image.code != result::Ok) return image.code;
    const ResultCode code = LoaderErase(session, erase, eraseText);
    if (code != result::Ok) return code;
    return LoaderSendBlocks(session, block, loadText, image.bytes);
}

}  // namespace

ResultCode Q35Handshake(LoaderSession& session) {
    const ResultCode code = LoaderHandshake(session);
    if (code != result::Ok) return code;
    const ResultCode type = LoaderIdentify(session);
    // Only a loader that did not answer, or a Stop, ends the handshake.
    return type == result::NoReply || type == result::Stopped ? type : result::Ok;
}

ResultCode Q35BootDownload(LoaderSession& session, const LoaderImage& boot) {
    return Q35AreaDownload(session, boot, loader_cmd::EraseBoot, "Erasing BOOT[%d%%]...",
                           loader_cmd::BootBlock, "Loading BIOS[%d%%]...");
}

ResultCode Q35MonitorDownload(LoaderSession& session, const LoaderImage& monitor) {
    return Q35AreaDownload(session, monitor, loader_cmd::EraseDriver, "Erasing MONITOR[%d%%]...",
                           loader_cmd::DriverBlock, "Loading MONITOR[%d%%]...");
}

ResultCode Q35SystemInit(LoaderSession& session, const TickedImages& images) {
    // The code starts at Ok, so with neither image ticked the result is Ok and nothing is sent.
    ResultCode code = result::Ok;
    if (images.bios) code = Q35BootDownload(session, *images.bios);
    if (code == result::Ok && images.monitor) code = Q35MonitorDownload(session, *images.monitor);
    return code;
}

ResultCode Q23ASystemInit(LoaderSession& session, const TickedImages& images) {
    if (!images.monitor) return result::NothingSelected;
    return DriverDownload(session, *images.monitor);
}

}  // namespace dorvanes
