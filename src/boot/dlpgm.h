// The downloader ("DLPGM") the terminal runs in RAM during a system download: its three exchange
// primitives, the flash erase, and a system image sent to it and written into flash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boot/loader.h"
#include "common/result.h"

namespace dorvanes {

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

// The flash halves of the system download steps, each after its own way in.
ResultCode Q14BiosFlash(LoaderSession& session, std::span<const std::uint8_t> bios);
ResultCode Q14MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor);
ResultCode Q14MonitorFlash(LoaderSession& session, std::span<const std::uint8_t> monitor);
ResultCode Q23BiosFlash(LoaderSession& session, std::span<const std::uint8_t> bios);
ResultCode Q23MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor);
ResultCode Q23MonitorFlash(LoaderSession& session, std::span<const std::uint8_t> monitor);

}  // namespace dorvanes
