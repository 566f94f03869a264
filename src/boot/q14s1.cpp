#include "boot/q14s1.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "boot/boot_chars.h"
#include "boot/dlpgm.h"
#include "boot/images/register_records.h"
#include "common/job_host.h"
#include "formats/bytes.h"
#include "formats/des.h"
#include "formats/provisioning.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

bool Stopped(const LoaderSession& session) {
    return session.context.StopRequested();
}

// The boot ROM takes its characters one at a time, one character's time apart (10 bits at
// 19200 baud): the tool never runs further ahead of the line than one character.
constexpr std::uint32_t kBootRomCharUs = 521;
// A pause after each register record, so the register is set before the next record starts.
constexpr std::uint32_t kRegisterGapMs = 1;
// A pause after each boot ROM phase (registers, relay loader, its run), so the phase is done
// before the next one's first character.
constexpr std::uint32_t kPhaseGapMs = 200;

// The boot ROM's characters: one per write, each when the one before has left the line. The
// schedule is kept from the first character, so a late wake-up is made up at once instead of
// adding to the line's idle time.
void SendPaced(LoaderSession& session, std::string_view text) {
    Clock& clock = session.context.clock;
    const std::uint64_t start = clock.NowUs();
    for (std::size_t i = 0; i < text.size(); ++i) {
        SendChar(session.link, text[i]);
        const std::uint64_t due = start + (i + 1) * kBootRomCharUs;
        const std::uint64_t now = clock.NowUs();
        if (due > now) clock.SleepUs(static_cast<std::uint32_t>(due - now));
    }
}

// The boot ROM phase at 19200: the register records, the relay loader's records, its run.
ResultCode StartRelayLoader(LoaderSession& session) {
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    context.host.SetStatus("Loading Init. Data...");
    for (std::string_view record : Q14RegisterRecords()) {
        if (Stopped(session)) return result::Stopped;
        SendPaced(session, record);
        context.clock.SleepMs(kRegisterGapMs);
    }
    SendChar(link, ' ');
    context.clock.SleepMs(kPhaseGapMs);

    std::string_view relay = EmbeddedRelayLoaderText();
    while (!relay.empty()) {
        if (Stopped(session)) return result::Stopped;
        // The line's own count says how long it is: address, count, data and its line feed.
        std::array<std::uint8_t, 1> count{};
        HexToBytes(relay.substr(8, 2), count);
        const std::size_t length = std::min<std::size_t>(2u * count[0] + 11, relay.size());
        SendPaced(session, relay.substr(0, length));
        SendChar(link, ' ');
        relay.remove_prefix(length);
    }
    context.clock.SleepMs(kPhaseGapMs);
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    context.clock.SleepMs(kPhaseGapMs);
    return result::Ok;
}

constexpr int kPowerUpBeeps = 8;
constexpr std::uint32_t kBeepMs = 80;
// The operator may have to cross the bench to the terminal: the prompt waits a minute for the
// key, ringing again every few seconds.
constexpr std::uint32_t kPowerUpWaitMs = 60000;
constexpr std::uint32_t kPowerUpRingMs = 3000;
constexpr char kPowerUpLate[] = "POWER-UP key was not pressed in time!";

// The prompt and its tones. Returns when it was shown: the wait for the key counts from there.
std::uint64_t PowerUpPrompt(LoaderSession& session) {
    const std::uint64_t shown = session.context.clock.NowMs();
    session.context.host.SetStatus("Please press POWER-UP key...");
    for (int i = 0; i < kPowerUpBeeps && !Stopped(session); ++i) {
        session.context.host.Bell();
        session.context.clock.SleepMs(kBeepMs);  // the tone's own length
        session.context.clock.SleepMs(kBeepMs);
    }
    return shown;
}

// Asks `listen` to watch the line, for at most the milliseconds it is given, until it says the
// downloader has answered (0, or 14 for a wrong answer) or a minute from the prompt has passed;
// rings again every few seconds meanwhile. 0, 14 (said on the status line when the key never
// came) or 28 at once on Stop.
ResultCode AwaitPowerUp(LoaderSession& session, std::uint64_t shown,
                        const std::function<std::optional<ResultCode>(std::uint32_t)>& listen) {
    Clock& clock = session.context.clock;
    const std::uint64_t deadline = shown + kPowerUpWaitMs;
    std::uint64_t ring = clock.NowMs() + kPowerUpRingMs;
    for (std::uint64_t now = clock.NowMs(); now < deadline; now = clock.NowMs()) {
        if (Stopped(session)) return result::Stopped;
        if (now >= ring) {
            session.context.host.Bell();
            ring = now + kPowerUpRingMs;
        }
        if (auto answer = listen(static_cast<std::uint32_t>(std::min(ring, deadline) - now)))
            return *answer;
    }
    if (Stopped(session)) return result::Stopped;
    // The end step's result replaces the status line at once: a box keeps the reason in view.
    session.context.host.SetStatus(kPowerUpLate);
    session.context.host.ShowMessage("Remarks", kPowerUpLate, MessageIcon::Warning);
    return result::DlpgmError;
}

// Through the boot ROM, after the downloader's run record: its echo, then "HSOK" and a line end
// once the key is pressed.
ResultCode AwaitHsok(LoaderSession& session) {
    Clock& clock = session.context.clock;
    TerminalLink& link = session.link;
    std::array<std::uint8_t, 16> answer{};
    std::size_t got = 0;
    const std::uint64_t shown = PowerUpPrompt(session);
    return AwaitPowerUp(session, shown, [&](std::uint32_t ms) -> std::optional<ResultCode> {
        const std::uint64_t start = clock.NowMs();
        got += link.LinkReceive(std::span(answer).subspan(got), ms);
        // A run record echoed changed was run changed: no key will make that answer.
        if (got >= kRunRecord.size() &&
            !std::ranges::equal(std::span(answer).first(kRunRecord.size()), kRunRecord)) {
            return FailWith(session, result::DlpgmError);
        }
        if (got == answer.size()) {
            return std::ranges::equal(std::span(answer).first(kPowerUpAnswer.size()),
                                      kPowerUpAnswer)
                       ? result::Ok
                       : FailWith(session, result::DlpgmError);
        }
        // Cut short: Stop, or a line that has gone.
        if (clock.NowMs() - start < ms) return FailWith(session, result::DlpgmError);
        return std::nullopt;
    });
}

constexpr std::uint32_t kPowerUpCheckMs = 500;  // through the BIOS: a "Q" this often

// Through the BIOS, after the raw load: "Q" until the downloader, running once the key is
// pressed, answers "H".
ResultCode AwaitQueryAnswer(LoaderSession& session) {
    Clock& clock = session.context.clock;
    TerminalLink& link = session.link;
    const std::uint64_t shown = PowerUpPrompt(session);
    link.LinkPurge(kPurgeRxClear);
    return AwaitPowerUp(session, shown, [&](std::uint32_t ms) -> std::optional<ResultCode> {
        const std::uint64_t end = clock.NowMs() + std::min(ms, kPowerUpCheckMs);
        if (!SendChar(link, 'Q')) return FailWith(session, result::DlpgmError);
        for (std::uint64_t now = clock.NowMs(); now < end; now = clock.NowMs()) {
            const auto reply = ReceiveChar(link, static_cast<std::uint32_t>(end - now));
            if (reply == 'H') return result::Ok;
            // Cut short: Stop, or a line that has gone.
            if (!reply && clock.NowMs() < end) return FailWith(session, result::DlpgmError);
        }
        return std::nullopt;
    });
}

// The running downloader answers "Q" with "H": three tries of 100 ms.
constexpr int kDownloaderCheckAttempts = 3;
constexpr std::uint32_t kDownloaderCheckMs = 100;

// "Q" until the downloader answers "H": 0 or 14.
ResultCode CheckDownloader(LoaderSession& session) {
    for (int attempt = 0; attempt < kDownloaderCheckAttempts; ++attempt) {
        if (Stopped(session)) return result::Stopped;
        if (!SendChar(session.link, 'Q')) continue;
        if (ReceiveChar(session.link, kDownloaderCheckMs) == 'H') return result::Ok;
    }
    return FailWith(session, result::DlpgmError);
}

// "D" until the BIOS answers: 20000 tries of at most 3 ms, about a minute before giving up.
constexpr int kBiosWakeAttempts = 20000;
constexpr std::uint32_t kBiosWakeReplyMs = 3;
// The BIOS answers "Q" once it has moved to 115200: 30 tries of 50 ms give it 1.5 s to move.
constexpr int kBiosCheckAttempts = 30;
constexpr std::uint32_t kBiosCheckReplyMs = 50;
constexpr std::uint32_t kPurgeBoth = kPurgeTxClear | kPurgeRxClear;

// "D" until the BIOS answers "A"; then the line at 115200 and "Q" until "H". 0, 11, 25, 28 or
// 255.
ResultCode WakeBios(LoaderSession& session) {
    TerminalLink& link = session.link;
    const ResultCode code = WakeAtBootRate(session, kBiosWakeAttempts, [&] {
        if (!SendChar(link, 'D')) {
            link.LinkPurge(kPurgeBoth);
            return false;
        }
        return ReceiveChar(link, kBiosWakeReplyMs) == 'A';
    });
    if (code != result::Ok && code != result::HandshakeFailed) return code;
    link.LinkPurge(kPurgeBoth);
    link.LinkClose();
    if (code != result::Ok) return code;
    if (!link.LinkOpen(session.portName, kDownloaderBaud)) return result::LinkNotOpened;

    session.context.host.SetStatus("Checking DLPGM Program...");
    for (int attempt = 0; attempt < kBiosCheckAttempts; ++attempt) {
        if (SendChar(link, 'Q') && ReceiveChar(link, kBiosCheckReplyMs) == 'H') return result::Ok;
    }
    return FailWith(session, result::NoReply);
}

// The challenge's 8 bytes, the verdict on the answer (a DES on the terminal), "D"'s reply.
constexpr std::uint32_t kChallengeMs = 1000;
constexpr std::uint32_t kVerdictMs = 2000;
constexpr std::uint32_t kLoadOpenMs = 1000;

// The boot key challenge: "B", 8 bytes, their DES under the boot key (bytes 4-7) back, "O"; then
// "D", whose reply opens the raw load. 0, 29, 255 or 28.
ResultCode ProveBootKey(LoaderSession& session) {
    TerminalLink& link = session.link;
    session.context.host.SetStatus("Verifying ...");
    if (!SendChar(link, 'B')) return FailWith(session, result::NoReply);
    std::array<std::uint8_t, 12> challenge{};
    if (link.LinkReceive(challenge, kChallengeMs) < 8) return FailWith(session, result::NoReply);
    std::array<std::uint8_t, 8> proof{};
    DesBlock(challenge.data(), proof.data(), EmbeddedKeys().boot.data(), DesMode::Encrypt);
    if (!link.LinkSend(std::span(proof).subspan(4))) return FailWith(session, result::NoReply);
    const auto verdict = ReceiveChar(link, kVerdictMs);
    if (!verdict) return FailWith(session, result::NoReply);
    if (*verdict != 'O') return result::VerificationFail;
    if (!SendChar(link, 'D')) return FailWith(session, result::NoReply);
    // Its value says nothing the tool needs.
    if (!ReceiveChar(link, kLoadOpenMs)) return FailWith(session, result::NoReply);
    return result::Ok;
}

}  // namespace

ResultCode Q14SystemInit(LoaderSession& session, const TickedImages& images) {
    return DownloaderSystemInit(
        session, images,
        {Q14BiosDownload, Q14MonitorAfterBios, Q14BiosHandshake, Q14MonitorDownload});
}

ResultCode Q14DriverDownload(LoaderSession& session, const TickedImages& images) {
    ResultCode code = result::Ok;
    if (images.driver) code = DriverDownload(session, *images.driver);
    if (code == result::Ok && images.font) code = FontDownload(session, *images.font);
    return code;
}

// The downloader starts before the prompt goes up and its answer is awaited.
constexpr std::uint32_t kDownloaderStartMs = 500;
// The BIOS after "d": pieces of 256, with a pause after the header for the downloader to settle,
// what came in meanwhile dropped.
constexpr ImageSendPlan kBiosPlan{
    .piece = 256, .afterHeaderMs = 500, .purgeAfterHeader = true, .afterPieceMs = 0};

ResultCode Q14BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::B);
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    ResultCode code = OpenBootLine(session, kBootRomBaud, "Handshaking ...");
    if (code == result::Ok) code = StartRelayLoader(session);
    if (code == result::Ok) code = ReopenBootLine(session, kDownloaderBaud);
    if (code != result::Ok) return code;
    context.host.SetStatus("Loading DLPGM Program...");
    link.LinkPurge(kPurgeRxClear);
    code = SendHexRecords(session, image);
    if (code != result::Ok) return code;
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    context.clock.SleepMs(kDownloaderStartMs);

    code = AwaitHsok(session);
    if (code != result::Ok) return code;
    link.LinkPurge(kPurgeRxClear);
    context.host.SetStatus("Checking DLPGM Program...");
    code = CheckDownloader(session);
    if (code != result::Ok) return code;
    return DlpgmBiosFlash(session, DlpgmModel::Q14S1, bios, kBiosPlan);
}

// After the BIOS is written the downloader is given a moment before "d", and what it sent
// meanwhile is dropped; the monitor then goes as the BIOS did.
constexpr std::uint32_t kAfterBiosMs = 200;
constexpr ImageSendPlan kMonitorAfterBiosPlan = kBiosPlan;

ResultCode Q14MonitorAfterBios(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    session.context.clock.SleepMs(kAfterBiosMs);
    session.link.LinkPurge(kPurgeRxClear);
    return DlpgmMonitorAfterBios(session, monitor, kMonitorAfterBiosPlan);
}

// The BIOS takes the raw load in pieces of 200.
constexpr std::size_t kRawPiece = 200;
// Long enough for the answers to the "Q"s still on their way when the key was pressed.
constexpr std::uint32_t kLateAnswersMs = 100;

ResultCode Q14BiosHandshake(LoaderSession& session) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::A);
    ResultCode code = WakeBios(session);
    if (code == result::Ok) code = ProveBootKey(session);
    if (code != result::Ok) return code;

    session.context.host.SetStatus("Loading DLPGM Program...");
    session.link.LinkPurge(kPurgeRxClear);
    code = SendDownloaderRaw(session, image, kRawPiece);
    if (code == result::Ok) code = AwaitQueryAnswer(session);
    if (code != result::Ok) return code;
    // A "Q" sent before the key may be answered too, after this one: let such answers come and
    // drop them, so none is taken for the answer to the next command.
    session.context.clock.SleepMs(kLateAnswersMs);
    session.link.LinkPurge(kPurgeRxClear);
    return result::Ok;
}

// The monitor area's erase answers "OK" within 5 s; the monitor then goes in small pieces, each
// given time to be written.
constexpr std::uint32_t kMonitorEraseSeconds = 5;
constexpr ImageSendPlan kMonitorPlan{
    .piece = 80, .afterHeaderMs = 0, .purgeAfterHeader = false, .afterPieceMs = 10};

ResultCode Q14MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    return DlpgmMonitorFlash(session, kMonitorEraseSeconds, monitor, kMonitorPlan);
}

}  // namespace dorvanes
