/*
 * Drives a resident loader over the serial line in framed exchanges. LoaderHandshake opens the
 * line and wakes the loader, and must come first. Each later request goes through LoaderExchange,
 * which resends the frame until the loader acknowledges it and sends back a reply frame. The
 * status byte of that reply becomes the result. DriverDownload and FontDownload each run identify,
 * erase and block sending in that order. LoaderEnd closes the session; all of these share the
 * session's link, job context and block divisor.
 */
#include "boot/loader.h"

#include <algorithm>
#include <array>

#include "boot/boot_chars.h"
#include "common/job_host.h"
#include "link/terminal_link.h"
#include "monitor/frame.h"

namespace dorvanes {

namespace {

// Each attempt waits 15 ms for the answer, so 2000 attempts give the terminal at least 30 seconds
// to wake.
constexpr int kHandshakeAttempts = 2000;
constexpr std::uint32_t kHandshakeReplyMs = 15;
constexpr std::uint8_t kWakeD = 0x44;
constexpr std::uint8_t kWakeA = 0x41;
constexpr std::uint32_t kAckWaitMs = 100;
// A 5000 ms timeout gives 50 attempts. A timeout under 100 ms gives none, and the exchange then
// ends with NoReply without sending anything.
constexpr std::uint32_t kAttemptMs = 100;  // one attempt of an exchange per 100 ms of timeout
constexpr std::uint32_t kIdentifyTimeoutMs = 2000;
constexpr std::uint32_t kEraseTimeoutMs = 5000;
constexpr std::uint32_t kBlockTimeoutMs = 5000;
constexpr int kBlockTries = 3;
constexpr std::size_t kBlockBase = 8192;
constexpr std::size_t kStatusOffset = 4;      // STX, command, two length bytes, then the status
constexpr std::uint8_t kDriverLoader = 0x53;  // "S"
constexpr std::uint8_t kFontLoader = 0x54;    // "T"
// Status bytes a block write answers with; 2 asks for the same block again.
constexpr std::uint8_t kBlockWritten = 0;
constexpr std::uint8_t kBlockFailed = 1;
constexpr std::uint8_t kBlockAgain = 2;

// LoaderExchange returns the loader's status byte on success, such as the loader type or an erase
// percent. Only these two codes mark an exchange that got no answer at all.
bool Failed(ResultCode code) {
    return code == result::NoReply || code == result::Stopped;
}

void SendAck(TerminalLink& link) {
    const std::uint8_t ack = kLoaderAck;
    link.LinkSend(std::span(&ack, 1));
}

ResultCode Request(LoaderSession& session, std::uint8_t command, std::uint32_t timeoutMs) {
    return LoaderExchange(session, BuildFrame(command, {}), timeoutMs);
}

}  // namespace

// A divisor of 0 counts as 1; for example, divisor 4 gives blocks of 2048 bytes.
std::size_t LoaderBlockSize(std::uint8_t blockDivisor) {
    return kBlockBase / std::max<std::uint8_t>(blockDivisor, 1);
}

ResultCode LoaderHandshake(LoaderSession& session) {
    TerminalLink& link = session.link;
    session.context.host.SetStatus("Handshaking ...");
    // The loaders speak only over the serial line, whatever "Use USB" says.
    if (!link.LinkConnect(session.portName, kLoaderBaud, false)) return result::LinkNotOpened;
    const std::uint8_t d = kWakeD;
    // A failed send counts as an attempt and is retried at once without waiting. Any answer other
    // than "A" is ignored.
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        if (session.context.StopRequested()) return result::Stopped;
        if (!link.LinkSend(std::span(&d, 1))) continue;
        std::uint8_t answer = 0;
        if (link.LinkReceive(std::span(&answer, 1), kHandshakeReplyMs) == 1 && answer == kWakeA)
            return result::Ok;
    }
    return result::HandshakeFailed;
}

ResultCode LoaderExchange(LoaderSession& session, std::span<const std::uint8_t> frame,
                          std::uint32_t timeoutMs) {
    TerminalLink& link = session.link;
    JobContext& context = session.context;
    const std::uint32_t attempts = timeoutMs / kAttemptMs;
    // The loader acknowledges only when the whole frame has arrived.
    const std::uint32_t ackWaitMs = kAckWaitMs + WireMs(frame.size());
    std::array<std::uint8_t, kLoaderReplyCapacity + 8> reply{};
    // Each attempt waits for the reply frame for the whole `timeoutMs`, so an exchange can last
    // longer than `timeoutMs` in total.
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (context.StopRequested()) return result::Stopped;
        // A late byte from an earlier attempt must not be taken for this one's ACK.
        link.LinkPurge(kPurgeRxClear);
        link.LinkSend(frame);
        std::uint8_t ack = 0;
        if (link.LinkReceive(std::span(&ack, 1), ackWaitMs) != 1 || ack != kLoaderAck) continue;
        const int code = ReceiveFrame(link, context, reply, kLoaderReplyCapacity, timeoutMs);
        if (code == receive::Ok) {
            SendAck(link);
            return reply[kStatusOffset];
        }
        // A reply with a bad check sends the whole frame again; any other receive failure ends the
        // exchange.
        if (code == receive::BadCheck) continue;
        return code == receive::Stopped ? result::Stopped : result::NoReply;
    }
    return context.StopRequested() ? result::Stopped : result::NoReply;
}

// The first reply carries the erase percent. Each later percent comes in an unrequested frame that
// must be acknowledged. For example, 0, 37, 100 ends with Ok, and any value above 100 is an erase
// error.
ResultCode LoaderErase(LoaderSession& session, std::uint8_t command, const char* statusFormat) {
    JobContext& context = session.context;
    ResultCode percent = Request(session, command, kEraseTimeoutMs);
    if (Failed(percent)) return percent;
    std::array<std::uint8_t, kLoaderReplyCapacity + 8> frame{};
    for (;;) {
        // A stop is a stop, not an erase error, whichever loader it is.
        if (context.StopRequested()) return result::Stopped;
        // The value is shown before it is judged.
        ShowPercent(context.host, statusFormat, percent);
        if (percent > 100) return result::EraseFlashError;
        if (percent == 100) return result::Ok;
        const int code =
            ReceiveFrame(session.link, context, frame, kLoaderReplyCapacity, kEraseTimeoutMs);
        if (code == receive::Stopped) return result::Stopped;
        if (code != receive::Ok) return result::EraseFlashError;
        SendAck(session.link);
        percent = frame[kStatusOffset];
    }
}

ResultCode LoaderSendBlocks(LoaderSession& session, std::uint8_t command, const char* statusFormat,
                            std::span<const std::uint8_t> bytes) {
    JobContext& context = session.context;
    const std::size_t total = bytes.size();
    if (total == 0) return result::Ok;
    const std::size_t blockSize = LoaderBlockSize(session.blockDivisor);
    // For 20000 bytes with 8192-byte blocks there are three blocks: 8192, 8192 and 3616 bytes. The
    // status line shows 0%, 40% and then 100% before the last block is sent.
    const std::size_t blocks = (total + blockSize - 1) / blockSize;
    std::vector<std::uint8_t> data;
    data.reserve(blockSize + 2);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        if (context.StopRequested()) return result::Stopped;
        const bool last = i + 1 == blocks;
        const std::size_t size = last ? total - offset : blockSize;
        ShowPercent(context.host, statusFormat,
                    last ? 100 : static_cast<int>(offset * 100 / total));
        // Each block starts with its index as two big-endian bytes.
        data.assign({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)});
        data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        const std::vector<std::uint8_t> frame = BuildFrame(command, data);
        bool written = false;
        // Three "again" answers in a row end the job as a write error. Any other status, including
        // NoReply and Stopped, is passed back unchanged.
        for (int attempt = 0; attempt < kBlockTries && !written; ++attempt) {
            const ResultCode status = LoaderExchange(session, frame, kBlockTimeoutMs);
            if (status == kBlockWritten) {
                written = true;
            } else if (status == kBlockFailed) {
                return result::WriteFlashError;
            } else if (status != kBlockAgain) {
                return status;
            }
        }
        if (!written) return result::WriteFlashError;
        offset += size;
    }
    return result::Ok;
}

// The reply's status byte names the loader: "S" for the driver loader, "T" for the font loader.
ResultCode LoaderIdentify(LoaderSession& session) {
    return Request(session, loader_cmd::Identify, kIdentifyTimeoutMs);
}

ResultCode DriverDownload(LoaderSession& session, const LoaderImage& driver) {
    const ResultCode type = LoaderIdentify(session);
    if (Failed(type)) return type;
    if (type != kDriverLoader) return result::ModelNotSupported;
    // The file is judged before the area is erased: a missing driver never costs the old one.
    if (driver.code != result::Ok) return driver.code;
    const ResultCode code = LoaderErase(session, loader_cmd::EraseDriver, "Erasing FLASH[%d%%]...");
    if (code != result::Ok) return code;
    return LoaderSendBlocks(session, loader_cmd::DriverBlock, "Loading DRIVER[%d%%]...",
                            driver.bytes);
}

ResultCode FontDownload(LoaderSession& session, const LoaderImage& font) {
    // The file and its size are judged before the terminal is asked anything. Either loader type
    // accepts a font.
    if (font.code != result::Ok) return font.code;
    if (font.bytes.size() > kFontLibraryLimit) return result::FontTooLarge;
    const ResultCode type = LoaderIdentify(session);
    if (Failed(type)) return type;
    if (type != kDriverLoader && type != kFontLoader) return result::ModelNotSupported;
    const ResultCode code = LoaderErase(session, loader_cmd::EraseFont, "Erasing FLASH[%d%%]...");
    if (code != result::Ok) return code;
    return LoaderSendBlocks(session, loader_cmd::FontBlock, "Downloading font[%d%%]...",
                            font.bytes);
}

ResultCode LoaderEnd(LoaderSession& session) {
    return Request(session, loader_cmd::End, kIdentifyTimeoutMs);
}

}  // namespace dorvanes
