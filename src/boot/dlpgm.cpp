#include "boot/dlpgm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "common/job_host.h"
#include "formats/app_image.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::size_t kHeaderSize = 16;  // magic, then the eight address characters
constexpr std::size_t kAddressAt = 8;
constexpr std::uint32_t kNextEchoMs = 100;
constexpr std::uint32_t kDataOkSeconds = 20;
constexpr std::uint32_t kWriteSeconds = 10;
constexpr std::uint32_t kSecondCharacterMs = 1000;
constexpr int kShownIdlePolls = 100;  // the erase percent stops at 99

struct EraseTiming {
    std::uint32_t firstAnswerMs;
    std::uint32_t pollMs;
    int idlePolls;
    bool show100;
};
constexpr EraseTiming kQ14Erase{3000, 136, 500, false};
constexpr EraseTiming kQ23Erase{1000, 240, 240, true};

ResultCode FailWith(const LoaderSession& session, ResultCode code) {
    return session.context.StopRequested() ? result::Stopped : code;
}

void ShowPercent(JobHost& host, const char* format, int percent) {
    char text[48];
    std::snprintf(text, sizeof text, format, percent);
    host.SetStatus(text);
    host.SetProgress(std::clamp(percent, 0, 100));
}

bool SendChar(TerminalLink& link, char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return link.LinkSend(std::span(&byte, 1)) != 0;
}

// One character within `ms`, or nothing.
std::optional<std::uint8_t> ReceiveChar(TerminalLink& link, std::uint32_t ms) {
    std::uint8_t c = 0;
    if (link.LinkReceive(std::span(&c, 1), ms) != 1) return std::nullopt;
    return c;
}

// Bytes written to the link leave it at the line's rate after the call has returned; a wait
// for the answer to them starts when they have gone.
std::uint32_t WireMs(std::size_t bytes) {
    return static_cast<std::uint32_t>((bytes * 10 * 1000 + kLoaderBaud - 1) / kLoaderBaud);
}

const std::array<std::uint8_t, 1> kData{'d'};
const std::array<std::uint8_t, 1> kEraseMonitor{'s'};

}  // namespace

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

ResultCode Q14BiosFlash(LoaderSession& session, std::span<const std::uint8_t> bios) {
    ResultCode code = DlpgmEraseFlash(session, DlpgmModel::Q14S1);
    if (code == result::Ok) code = LoaderEcho(session, kData, 3);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, bios, {256, 500, true, 0}, true);
}

ResultCode Q14MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    session.context.clock.SleepMs(200);
    session.link.LinkPurge(kPurgeRxClear);
    const ResultCode code = LoaderEcho(session, kData, 3);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, {256, 500, true, 0}, false);
}

ResultCode Q14MonitorFlash(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    session.context.host.SetStatus("Erasing FLASH...");
    ResultCode code = LoaderAwaitOk(session, kEraseMonitor, 5);
    if (code == result::Ok) code = LoaderEcho(session, kData, 5);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, {80, 0, false, 10}, false);
}

ResultCode Q23BiosFlash(LoaderSession& session, std::span<const std::uint8_t> bios) {
    ResultCode code = DlpgmEraseFlash(session, DlpgmModel::Q23);
    if (code == result::Ok) code = LoaderEcho(session, kData, 3);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, bios, {256, 0, false, 0}, true);
}

ResultCode Q23MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    const ResultCode code = LoaderEcho(session, kData, 3);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, {256, 100, true, 0}, false);
}

ResultCode Q23MonitorFlash(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    session.context.host.SetStatus("Erasing FLASH...");
    ResultCode code = LoaderAwaitOk(session, kEraseMonitor, 10);
    if (code == result::Ok) code = LoaderEcho(session, kData, 5);
    if (code != result::Ok) return code;
    return DlpgmSendImage(session, monitor, {256, 0, false, 0}, false);
}

}  // namespace dorvanes
