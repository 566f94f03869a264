#include "boot/q23.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "boot/boot_chars.h"
#include "boot/dlpgm.h"
#include "boot/images/register_records.h"
#include "common/job_host.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

// The Q23's downloader takes each image after "d" in pieces of 256 without pauses; only the
// monitor after the BIOS gets a moment after its header, what came in meanwhile dropped.
constexpr ImageSendPlan kBiosPlan{
    .piece = 256, .afterHeaderMs = 0, .purgeAfterHeader = false, .afterPieceMs = 0};
constexpr ImageSendPlan kMonitorAfterBiosPlan{
    .piece = 256, .afterHeaderMs = 100, .purgeAfterHeader = true, .afterPieceMs = 0};
constexpr ImageSendPlan kMonitorPlan = kBiosPlan;

// A register record comes back whole as it arrives, at the line's pace.
constexpr std::uint32_t kRegisterEchoMs = 2000;
// The boot ROM answers "Q" or a space within a second, a move to a new rate included.
constexpr std::uint32_t kBootRomReplyMs = 1000;

// The register records at 115200, each with a space and echoed whole; then a space answered.
ResultCode SendRegisters(LoaderSession& session) {
    TerminalLink& link = session.link;
    session.context.host.SetStatus("Loading Init. Data...");
    std::array<std::uint8_t, 32> echo{};
    for (std::string_view record : Q23RegisterRecords()) {
        if (session.context.StopRequested()) return result::Stopped;
        SendText(link, record);
        SendChar(link, ' ');
        const std::size_t want = record.size() + 1;
        if (link.LinkReceive(std::span(echo).first(want), kRegisterEchoMs) < want)
            return FailWith(session, result::InitDataError);
        if (std::string_view(reinterpret_cast<const char*>(echo.data()), record.size()) != record)
            return result::InitDataError;
    }
    SendChar(link, ' ');
    if (!ReceiveChar(link, kBootRomReplyMs)) return FailWith(session, result::NoReply);
    return result::Ok;
}

// The Q23's BIOS way in through the boot ROM: its handshake, then the BIOS.
ResultCode BootRomBios(LoaderSession& session, std::span<const std::uint8_t> bios) {
    const ResultCode code = Q23BootHandshake(session);
    return code == result::Ok ? Q23BiosDownload(session, bios) : code;
}

}  // namespace

ResultCode Q23SystemInit(LoaderSession& session, const TickedImages& images) {
    return DownloaderSystemInit(
        session, images, {BootRomBios, Q23MonitorAfterBios, Q23BiosHandshake, Q23MonitorDownload});
}

constexpr std::uint32_t kMiddleBaud = 38400;
// "U" until the boot ROM answers: 3000 tries of at most 20 ms, about a minute before giving up.
constexpr int kBootRomWakeAttempts = 3000;
constexpr std::uint32_t kBootRomWakeReplyMs = 20;

ResultCode Q23BootHandshake(LoaderSession& session) {
    TerminalLink& link = session.link;
    ResultCode code = WakeAtBootRate(session, kBootRomWakeAttempts, [&] {
        link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
        if (!SendChar(link, 'U')) return false;
        const auto c = ReceiveChar(link, kBootRomWakeReplyMs);
        return c == 'U' || c == '@';
    });
    if (code != result::Ok) return code;

    SendChar(link, '\0');
    SendText(link, kQ23BaudRecord38400);
    code = ReopenBootLine(session, kMiddleBaud);
    if (code != result::Ok) return code;
    SendChar(link, 'Q');
    if (!ReceiveChar(link, kBootRomReplyMs)) return FailWith(session, result::NoReply);

    SendChar(link, '\0');
    SendText(link, kQ23BaudRecord115200);
    SendChar(link, '\0');
    code = ReopenBootLine(session, kDownloaderBaud);
    if (code != result::Ok) return code;
    SendChar(link, 'Q');
    const auto echo = ReceiveChar(link, kBootRomReplyMs);
    if (!echo) return FailWith(session, result::NoReply);
    if (*echo != 'Q') return result::NoReply;
    SendChar(link, ' ');
    if (!ReceiveChar(link, kBootRomReplyMs)) return FailWith(session, result::NoReply);
    return result::Ok;
}

// A short pause after the register records, so the last one is set before the downloader's.
constexpr std::uint32_t kBeforeDownloaderMs = 20;
// The run record's echo comes before the downloader starts.
constexpr std::uint32_t kRunEchoMs = 3000;

ResultCode Q23BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::C);
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    ResultCode code = SendRegisters(session);
    if (code != result::Ok) return code;

    context.clock.SleepMs(kBeforeDownloaderMs);
    context.host.SetStatus("Loading DLPGM Program...");
    code = SendHexRecords(session, image);
    if (code != result::Ok) return code;
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    std::array<std::uint8_t, 10> run{};
    if (link.LinkReceive(run, kRunEchoMs) < run.size())
        return FailWith(session, result::DlpgmError);
    if (!std::ranges::equal(run, kRunRecord)) return result::DlpgmError;
    return DlpgmBiosFlash(session, DlpgmModel::Q23, bios, kBiosPlan);
}

ResultCode Q23MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    return DlpgmMonitorAfterBios(session, monitor, kMonitorAfterBiosPlan);
}

// "U" until the BIOS answers: 20000 tries of at most 3 ms for each of its two characters.
constexpr int kBiosWakeAttempts = 20000;
constexpr std::uint32_t kBiosWakeReplyMs = 3;

ResultCode Q23BiosHandshake(LoaderSession& session) {
    TerminalLink& link = session.link;
    const ResultCode code = WakeAtBootRate(session, kBiosWakeAttempts, [&] {
        if (!SendChar(link, 'U')) return false;
        const auto first = ReceiveChar(link, kBiosWakeReplyMs);
        if (!first) return false;
        const auto second = ReceiveChar(link, kBiosWakeReplyMs);
        return *first == 'U' || (*first == 'O' && second == 'K');
    });
    if (code == result::Ok || code == result::HandshakeFailed) link.LinkClose();
    return code;
}

// The BIOS takes the raw load in pieces of 256.
constexpr std::size_t kRawPiece = 256;
// The "OK" after the raw load: ten seconds, the load's last bytes still on the line included.
constexpr std::uint32_t kLoadOkSeconds = 10;
// The downloader is given a second to start before its first command.
constexpr std::uint32_t kDownloaderStartMs = 1000;
// The monitor area's erase answers "OK" within 10 s.
constexpr std::uint32_t kMonitorEraseSeconds = 10;

ResultCode Q23MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::C);
    ResultCode code = OpenBootLine(session, kDownloaderBaud, "Loading DLPGM Program...");
    if (code == result::Ok) code = SendDownloaderRaw(session, image, kRawPiece);
    if (code != result::Ok) return code;
    // The downloader says "OK" once it has its bytes and runs.
    code = LoaderAwaitOk(session, {}, kLoadOkSeconds);
    if (code != result::Ok) return FailWith(session, result::DlpgmError);
    session.context.clock.SleepMs(kDownloaderStartMs);
    return DlpgmMonitorFlash(session, kMonitorEraseSeconds, monitor, kMonitorPlan);
}

}  // namespace dorvanes
