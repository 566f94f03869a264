// The downloader ("DLPGM") the Q14-S1 and the Q23 run in RAM during a system download: the line
// at the boot ROM's rate, the downloader brought in (as echoed hex records or raw), its three
// exchange primitives, the flash erase, an image written into flash, and the two ways a System
// Init goes through it. Each model's own steps are in boot/q14s1.h and boot/q23.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "boot/loader.h"
#include "common/result.h"
#include "formats/provisioning.h"

namespace dorvanes {

// The boot ROMs and the resident BIOSes listen at 19200; the downloader speaks at 115200.
inline constexpr std::uint32_t kBootRomBaud = 19200;
inline constexpr std::uint32_t kDownloaderBaud = 115200;

// The downloader build as the terminal gets it: "00300000" and the program bytes.
std::vector<std::uint8_t> DlpgmImage(DlpgmBuild build);

// The first open of a step: `status` on the status line, the line opened at `baud`. 0 or 25.
ResultCode OpenBootLine(LoaderSession& session, std::uint32_t baud, const char* status);
// The terminal has moved to another rate: the tool follows on a reopened port. 0 or 25.
ResultCode ReopenBootLine(LoaderSession& session, std::uint32_t baud);
// "Handshaking ..." and the line opened at 19200, then `attempt` (one wake-up character and its
// answer) until it says the terminal answered, at most `attempts` times. 0, 11, 25 or 28.
ResultCode WakeAtBootRate(LoaderSession& session, int attempts,
                          const std::function<bool()>& attempt);

// The downloader (a DlpgmImage) as hex records of 200 bytes from its load address, each echoed
// whole and as sent before the next goes. 0, 14 or 28.
ResultCode SendHexRecords(LoaderSession& session, std::span<const std::uint8_t> image);
// The downloader's load address and length, each echoed; then its bytes raw in pieces of
// `piece`. 0, 14, 255 or 28.
ResultCode SendDownloaderRaw(LoaderSession& session, std::span<const std::uint8_t> image,
                             std::size_t piece);

// Sends the bytes (at most 20) and takes back the same bytes, the first within `seconds`, each
// further one within 100 ms. 0; 255 when one is missing or differs; 28 on Stop.
ResultCode LoaderEcho(LoaderSession& session, std::span<const std::uint8_t> bytes,
                      std::uint32_t seconds);
// Sends the bytes (none to 8), then takes as many characters plus two, each within `seconds`
// (the first `firstExtraMs` later still); 0 when the last two are "OK". The echo is not compared.
ResultCode LoaderAwaitOk(LoaderSession& session, std::span<const std::uint8_t> bytes,
                         std::uint32_t seconds, std::uint32_t firstExtraMs = 0);
// Sends the bytes (at most 10), takes their echo in one receive, then "OK", each part within
// `seconds`. 0; 255 for a short or wrong echo or no "OK"; 28 on Stop.
ResultCode LoaderCommand(LoaderSession& session, std::span<const std::uint8_t> bytes,
                         std::uint32_t seconds);

enum class DlpgmModel { Q14S1, Q23 };

// "e": erase the whole flash before a BIOS, showing the idle polls as percent. 0, 15, 255 or 28.
ResultCode DlpgmEraseFlash(LoaderSession& session, DlpgmModel model);

// How an image goes to the downloader after "d": the data in pieces of `piece` bytes, a pause
// (and a purge of what came in) after the header, a pause after each piece.
struct ImageSendPlan {
    std::size_t piece = 256;
    std::uint32_t afterHeaderMs = 0;
    bool purgeAfterHeader = false;
    std::uint32_t afterPieceMs = 0;
};

// The header (the file's address characters and "%08X" of the data length), the data with
// "Loading BIOS[%d%%]..." or "Loading MONITOR[%d%%]...", the downloader's "OK", and the write
// command ("b" or "m") with "Writing FLASH...". 0, 255 or 28.
ResultCode DlpgmSendImage(LoaderSession& session, std::span<const std::uint8_t> file,
                          const ImageSendPlan& plan, bool bios);

// The flash halves each model's steps end with, once the downloader runs. The BIOS: the whole
// flash erased, "d", the image.
ResultCode DlpgmBiosFlash(LoaderSession& session, DlpgmModel model,
                          std::span<const std::uint8_t> bios, const ImageSendPlan& plan);
// The monitor after the BIOS: "d", the image.
ResultCode DlpgmMonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor,
                                 const ImageSendPlan& plan);
// The monitor alone: "s" (the monitor area erased, its "OK" within `eraseSeconds`), "d", the
// image.
ResultCode DlpgmMonitorFlash(LoaderSession& session, std::uint32_t eraseSeconds,
                             std::span<const std::uint8_t> monitor, const ImageSendPlan& plan);

// A model's two ways through the downloader: through the boot ROM, the BIOS and then the monitor
// after it; through the resident BIOS, its handshake and the monitor alone.
struct DownloaderWays {
    ResultCode (*bios)(LoaderSession&, std::span<const std::uint8_t>) = nullptr;
    ResultCode (*monitorAfterBios)(LoaderSession&, std::span<const std::uint8_t>) = nullptr;
    ResultCode (*biosHandshake)(LoaderSession&) = nullptr;
    ResultCode (*monitor)(LoaderSession&, std::span<const std::uint8_t>) = nullptr;
};

// A System Init through the downloader: with a ticked BIOS, the BIOS way (and the monitor after
// it when ticked); without, the resident BIOS's way and the monitor.
ResultCode DownloaderSystemInit(LoaderSession& session, const TickedImages& images,
                                const DownloaderWays& ways);

}  // namespace dorvanes
