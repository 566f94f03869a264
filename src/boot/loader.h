// The terminal's resident framed loader: "D"/"A" handshake, frames acknowledged with ACK in both
// directions, erase with progress reported by the terminal, numbered blocks, and the end frame.
// Drivers and font libraries go this way, and the system images of the models in boot/q35.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/job_context.h"
#include "common/result.h"

namespace dorvanes {

class TerminalLink;

namespace loader_cmd {
inline constexpr std::uint8_t Identify = 0xE1;
inline constexpr std::uint8_t EraseDriver = 0xE2;  // the Q35 family: the monitor area
inline constexpr std::uint8_t EraseFont = 0xE3;
inline constexpr std::uint8_t DriverBlock = 0xE4;  // the Q35 family: a monitor block
inline constexpr std::uint8_t FontBlock = 0xE5;
inline constexpr std::uint8_t End = 0xE6;
inline constexpr std::uint8_t EraseBoot = 0xE8;
inline constexpr std::uint8_t BootBlock = 0xE9;
}  // namespace loader_cmd

inline constexpr std::uint8_t kLoaderAck = 0x06;
inline constexpr std::uint32_t kLoaderBaud = 115200;
// The tool's whole-file buffer: a larger file is refused before a byte of it is read.
inline constexpr std::uint64_t kLoaderFileLimit = 6000000;
inline constexpr std::uint64_t kFontLibraryLimit = 270000;
// The one capacity every reply of the loader is received with.
inline constexpr std::uint16_t kLoaderReplyCapacity = 10;

// One connection to the loader: the link, the job's host, clock and stop flag.
struct LoaderSession {
    LoaderSession(TerminalLink& l, JobContext& c) : link(l), context(c) {}

    TerminalLink& link;
    JobContext& context;
    std::string portName;
    std::uint8_t blockDivisor = 1;  // block size = 8192 / divisor
};

// A PC file read whole, and judged, before anything on the terminal is erased for it
// (`PrepareFlashFiles`). `code` is 0 or the refusal of the file.
struct LoaderImage {
    ResultCode code = result::FileNotFound;
    std::vector<std::uint8_t> bytes;
};

// The images a Driver or System Init job writes, as PrepareFlashFiles read them; null for a row
// the operator did not tick.
struct TickedImages {
    const LoaderImage* driver = nullptr;
    const LoaderImage* font = nullptr;
    const LoaderImage* bios = nullptr;
    const LoaderImage* monitor = nullptr;
};

// 8192 / divisor (a divisor of 0 counts as 1).
std::size_t LoaderBlockSize(std::uint8_t blockDivisor);

// "Handshaking ...", the link opened at 115200 8N1, then "D" until "A": 0, 25, 28 or 11.
ResultCode LoaderHandshake(LoaderSession& session);

// Sends `frame` until the loader acknowledges it and its reply frame arrives whole, then
// acknowledges the reply. Attempts = timeout / 100. The reply's status byte; 255 when the
// attempts are used up or the reply is broken off; 28 on Stop.
ResultCode LoaderExchange(LoaderSession& session, std::span<const std::uint8_t> frame,
                          std::uint32_t timeoutMs);

// Erase with progress: the request, then one progress frame after another until 100 percent,
// each shown with `statusFormat` (a "%d%%" text). 0, 15 (above 100, or a frame missing or
// broken), 255 or 28.
ResultCode LoaderErase(LoaderSession& session, std::uint8_t command, const char* statusFormat);

// The bytes in numbered blocks of LoaderBlockSize, each up to three times while the loader asks
// for it again. 0, 16 (write failed, or asked for three times), 255 or 28.
ResultCode LoaderSendBlocks(LoaderSession& session, std::uint8_t command, const char* statusFormat,
                            std::span<const std::uint8_t> bytes);

// Identify: the loader's type in the reply's status ("S" a driver loader, "T" a font loader), 255
// or 28.
ResultCode LoaderIdentify(LoaderSession& session);

// Identify (the loader must be a driver loader, "S"), check the file, erase the driver area,
// send the driver.
ResultCode DriverDownload(LoaderSession& session, const LoaderImage& driver);
// Check the font (at most 270000 bytes: 35), identify ("S" or "T"), erase the font area, send it.
ResultCode FontDownload(LoaderSession& session, const LoaderImage& font);

// The end frame: its status (0 the loader took it), 255 or 28.
ResultCode LoaderEnd(LoaderSession& session);

}  // namespace dorvanes
