#include "boot/dlpgm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "boot/boot_chars.h"
#include "common/job_host.h"
#include "formats/bytes.h"
#include "formats/srecord.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::size_t kLoadPrefix = 8;  // "00300000": the load address as hex characters
constexpr std::size_t kHexRecordBytes = 200;
// A whole record comes back as it arrives, at the line's pace: two seconds cover the longest.
constexpr std::uint32_t kHexEchoMs = 2000;
// The raw load's address and length are echoed before the downloader takes its bytes.
constexpr std::uint32_t kRawEchoSeconds = 5;
// A pause after each raw piece, so the BIOS keeps up with the load.
constexpr std::uint32_t kRawPieceMs = 5;

constexpr std::size_t kHeaderSize = 16;  // magic, then the eight address characters
constexpr std::size_t kAddressAt = 8;
// After the first echoed character the rest follow at the line's pace.
constexpr std::uint32_t kNextEchoMs = 100;
// The downloader's "OK" comes once the whole image is in, the last piece included.
constexpr std::uint32_t kDataOkSeconds = 20;
// "b" and "m" answer once the image is in flash.
constexpr std::uint32_t kWriteSeconds = 10;
constexpr std::uint32_t kSecondCharacterMs = 1000;  // "K" follows the erase's "O" at once
constexpr int kShownIdlePolls = 100;                // the erase percent stops at 99
// "d" is echoed at once after the whole flash's erase or a BIOS written.
constexpr std::uint32_t kDataEchoSeconds = 3;
// After the monitor area's own erase "d" is given longer.
constexpr std::uint32_t kDataAfterMonitorEraseSeconds = 5;

// How the downloader's "e" goes on each model: its first answer within `firstAnswerMs`, then a
// poll every `pollMs` until "O" or "E", given up after `idlePolls` quiet ones.
struct EraseTiming {
    std::uint32_t firstAnswerMs = 0;
    std::uint32_t pollMs = 0;
    int idlePolls = 0;
    bool show100 = false;  // "Erasing FLASH[100%]..." once it is done
};
constexpr EraseTiming kQ14Erase{
    .firstAnswerMs = 3000, .pollMs = 136, .idlePolls = 500, .show100 = false};
constexpr EraseTiming kQ23Erase{
    .firstAnswerMs = 1000, .pollMs = 240, .idlePolls = 240, .show100 = true};

const std::array<std::uint8_t, 1> kData{'d'};
const std::array<std::uint8_t, 1> kEraseMonitor{'s'};

}  // namespace

std::vector<std::uint8_t> DlpgmImage(DlpgmBuild build) {
    std::vector<std::uint8_t> image;
    std::size_t consumed = 0;
    // The build refuses provisioned texts that do not decode, so this holds an image.
    if (SRecordsToImage(EmbeddedDlpgmText(build), image, consumed) != 0) image.clear();
    return image;
}

ResultCode OpenBootLine(LoaderSession& session, std::uint32_t baud, const char* status) {
    session.context.host.SetStatus(status);
    // The boot paths speak only over the serial line, whatever "Use USB" says.
    return session.link.LinkConnect(session.portName, baud, false) ? result::Ok
                                                                   : result::LinkNotOpened;
}

ResultCode ReopenBootLine(LoaderSession& session, std::uint32_t baud) {
    session.link.LinkClose();
    return session.link.LinkOpen(session.portName, baud) ? result::Ok : result::LinkNotOpened;
}

ResultCode WakeAtBootRate(LoaderSession& session, int attempts,
                          const std::function<bool()>& attempt) {
    const ResultCode code = OpenBootLine(session, kBootRomBaud, "Handshaking ...");
    if (code != result::Ok) return code;
    for (int i = 0; i < attempts; ++i) {
        if (session.context.StopRequested()) return result::Stopped;
        if (attempt()) return result::Ok;
    }
    return result::HandshakeFailed;
}

ResultCode SendHexRecords(LoaderSession& session, std::span<const std::uint8_t> image) {
    if (image.size() < kLoadPrefix) return result::DlpgmError;
    std::array<std::uint8_t, 4> start{};
    HexToBytes(std::string_view(reinterpret_cast<const char*>(image.data()), kLoadPrefix), start);
    std::uint32_t address = ReadU32Be(start.data());
    std::array<std::uint8_t, 2 * kHexRecordBytes + 11> echo{};
    for (std::size_t at = kLoadPrefix; at < image.size();) {
        if (session.context.StopRequested()) return result::Stopped;
        const std::size_t n = std::min(kHexRecordBytes, image.size() - at);
        char head[11];
        std::snprintf(head, sizeof head, "%08X%02X", static_cast<unsigned>(address),
                      static_cast<unsigned>(n));
        const std::string record = std::string(head) + BytesToHex(image.subspan(at, n));
        SendText(session.link, record);
        SendChar(session.link, ' ');
        // Every character comes back, the space included.
        const std::span<std::uint8_t> got = std::span(echo).first(record.size() + 1);
        if (session.link.LinkReceive(got, kHexEchoMs) < got.size())
            return FailWith(session, result::DlpgmError);
        // An echo that differs means the record arrived changed: the downloader is never run.
        if (!std::ranges::equal(got.first(record.size()), record) || got.back() != ' ')
            return result::DlpgmError;
        at += n;
        address += static_cast<std::uint32_t>(n);
    }
    return result::Ok;
}

ResultCode SendDownloaderRaw(LoaderSession& session, std::span<const std::uint8_t> image,
                             std::size_t piece) {
    if (image.size() < kLoadPrefix) return result::DlpgmError;
    std::array<std::uint8_t, 4> address{};
    HexToBytes(std::string_view(reinterpret_cast<const char*>(image.data()), kLoadPrefix), address);
    ResultCode code = LoaderEcho(session, address, kRawEchoSeconds);
    if (code != result::Ok) return code;
    char length[9];
    std::snprintf(length, sizeof length, "%08X", static_cast<unsigned>(image.size() - kLoadPrefix));
    std::array<std::uint8_t, 4> lengthBytes{};
    HexToBytes(length, lengthBytes);
    code = LoaderEcho(session, lengthBytes, kRawEchoSeconds);
    if (code != result::Ok) return code;
    for (std::size_t at = kLoadPrefix; at < image.size(); at += piece) {
        if (session.context.StopRequested()) return result::Stopped;
        session.link.LinkSend(image.subspan(at, std::min(piece, image.size() - at)));
        session.context.clock.SleepMs(kRawPieceMs);
    }
    return result::Ok;
}

ResultCode LoaderEcho(LoaderSession& session, std::span<const std::uint8_t> bytes,
                      std::uint32_t seconds) {
    if (bytes.empty()) return result::Ok;
    TerminalLink& link = session.link;
    link.LinkSend(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = ReceiveChar(link, i == 0 ? seconds * 1000 : kNextEchoMs);
        if (!c) return FailWith(session, result::NoReply);
        if (*c != bytes[i]) return result::NoReply;
    }
    return result::Ok;
}

ResultCode LoaderAwaitOk(LoaderSession& session, std::span<const std::uint8_t> bytes,
                         std::uint32_t seconds, std::uint32_t firstExtraMs) {
    TerminalLink& link = session.link;
    if (!bytes.empty()) link.LinkSend(bytes);
    std::uint8_t last[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size() + 2; ++i) {
        const auto c = ReceiveChar(link, seconds * 1000 + (i == 0 ? firstExtraMs : 0));
        if (!c) return FailWith(session, result::NoReply);
        last[0] = last[1];
        last[1] = *c;
    }
    return last[0] == 'O' && last[1] == 'K' ? result::Ok : result::NoReply;
}

ResultCode LoaderCommand(LoaderSession& session, std::span<const std::uint8_t> bytes,
                         std::uint32_t seconds) {
    TerminalLink& link = session.link;
    link.LinkSend(bytes);
    std::array<std::uint8_t, 10> echo{};
    const std::size_t n = std::min(bytes.size(), echo.size());
    const std::uint32_t got = link.LinkReceive(std::span(echo).first(n), seconds * 1000);
    if (got == 0 && n > 0) return FailWith(session, result::NoReply);
    if (got != n ||
        !std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), echo.begin())) {
        return result::NoReply;
    }
    std::uint8_t ok[2] = {0, 0};
    for (std::uint8_t& c : ok) {
        const auto got1 = ReceiveChar(link, seconds * 1000);
        if (!got1) return FailWith(session, result::NoReply);
        c = *got1;
    }
    return ok[0] == 'O' && ok[1] == 'K' ? result::Ok : result::NoReply;
}

ResultCode DlpgmEraseFlash(LoaderSession& session, DlpgmModel model) {
    const EraseTiming& t = model == DlpgmModel::Q14S1 ? kQ14Erase : kQ23Erase;
    JobHost& host = session.context.host;
    TerminalLink& link = session.link;
    host.SetStatus("Erasing FLASH...");
    SendChar(link, 'e');
    // A stop while waiting is a stop on both models.
    if (!ReceiveChar(link, t.firstAnswerMs)) return FailWith(session, result::NoReply);
    int idle = 0;
    std::uint8_t last = 0;
    for (;;) {
        if (session.context.StopRequested()) return result::Stopped;
        if (const auto c = ReceiveChar(link, t.pollMs)) {
            last = *c;
            if (last == 'O' || last == 'E') break;
            continue;
        }
        if (++idle > t.idlePolls) break;
        // The terminal reports nothing while it erases: the idle polls stand in for progress.
        if (idle < kShownIdlePolls) ShowPercent(host, "Erasing FLASH[%d%%]...", idle);
    }
    if (last != 'O') return result::EraseFlashError;
    if (!ReceiveChar(link, kSecondCharacterMs)) return FailWith(session, result::NoReply);
    if (t.show100) ShowPercent(host, "Erasing FLASH[%d%%]...", 100);
    return result::Ok;
}

ResultCode DlpgmSendImage(LoaderSession& session, std::span<const std::uint8_t> file,
                          const ImageSendPlan& plan, bool bios) {
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    const std::size_t total = file.size();
    // Judged when the file was read; a short one never gets this far.
    if (total < kHeaderSize) return result::HeaderInconsistent;
    char length[9];
    std::snprintf(length, sizeof length, "%08X", static_cast<unsigned>(total - kHeaderSize));
    link.LinkSend(file.subspan(kAddressAt, 8));
    link.LinkSend(std::span(reinterpret_cast<const std::uint8_t*>(length), 8));
    if (plan.afterHeaderMs > 0) context.clock.SleepMs(plan.afterHeaderMs);
    if (plan.purgeAfterHeader) link.LinkPurge(kPurgeRxClear);

    const char* format = bios ? "Loading BIOS[%d%%]..." : "Loading MONITOR[%d%%]...";
    ShowPercent(context.host, format, 0);
    for (std::size_t p = kHeaderSize; p < total;) {
        if (context.StopRequested()) return result::Stopped;
        const std::size_t piece = std::min(plan.piece, total - p);
        link.LinkSend(file.subspan(p, piece));
        p += piece;
        ShowPercent(context.host, format, static_cast<int>(p * 100 / total));
        if (plan.afterPieceMs > 0) context.clock.SleepMs(plan.afterPieceMs);
    }
    context.host.SetStatus("Please wait a moment ...");
    // Without pauses the data is still on its way when the last piece has been written.
    const std::uint32_t inFlight = plan.afterPieceMs == 0 ? WireMs(total - kHeaderSize) : 0;
    ResultCode code = LoaderAwaitOk(session, {}, kDataOkSeconds, inFlight);
    if (code != result::Ok) return code;
    link.LinkPurge(kPurgeRxClear);
    context.host.SetStatus("Writing FLASH...");
    const std::array<std::uint8_t, 1> write{static_cast<std::uint8_t>(bios ? 'b' : 'm')};
    return LoaderCommand(session, write, kWriteSeconds);
}

ResultCode DlpgmBiosFlash(LoaderSession& session, DlpgmModel model,
                          std::span<const std::uint8_t> bios, const ImageSendPlan& plan) {
    ResultCode code = DlpgmEraseFlash(session, model);
    if (code == result::Ok) code = LoaderEcho(session, kData, kDataEchoSeconds);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, bios, plan, true);
}

ResultCode DlpgmMonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor,
                                 const ImageSendPlan& plan) {
    const ResultCode code = LoaderEcho(session, kData, kDataEchoSeconds);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, plan, false);
}

ResultCode DlpgmMonitorFlash(LoaderSession& session, std::uint32_t eraseSeconds,
                             std::span<const std::uint8_t> monitor, const ImageSendPlan& plan) {
    session.context.host.SetStatus("Erasing FLASH...");
    ResultCode code = LoaderAwaitOk(session, kEraseMonitor, eraseSeconds);
    if (code == result::Ok) code = LoaderEcho(session, kData, kDataAfterMonitorEraseSeconds);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, plan, false);
}

ResultCode DownloaderSystemInit(LoaderSession& session, const TickedImages& images,
                                const DownloaderWays& ways) {
    const std::span<const std::uint8_t> monitor =
        images.monitor ? std::span<const std::uint8_t>(images.monitor->bytes)
                       : std::span<const std::uint8_t>();
    if (images.bios) {
        ResultCode code = ways.bios(session, images.bios->bytes);
        if (code == result::Ok && images.monitor) code = ways.monitorAfterBios(session, monitor);
        return code;
    }
    const ResultCode code = ways.biosHandshake(session);
    return code == result::Ok ? ways.monitor(session, monitor) : code;
}

}  // namespace dorvanes
