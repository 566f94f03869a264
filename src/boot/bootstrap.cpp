#include "boot/bootstrap.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "boot/dlpgm.h"
#include "boot/images/register_records.h"
#include "common/job_host.h"
#include "formats/bytes.h"
#include "formats/des.h"
#include "formats/srecord.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::uint32_t kBootRomBaud = 19200;
constexpr std::uint32_t kQ23MiddleBaud = 38400;
constexpr std::uint32_t kDownloaderBaud = 115200;
// The boot ROM takes its characters one at a time, one character's time apart (10 bits at
// 19200 baud): the tool never runs further ahead of the line than one character.
constexpr std::uint32_t kBootRomCharUs = 521;
constexpr std::size_t kHexRecordBytes = 200;
constexpr std::uint32_t kHexEchoMs = 2000;
constexpr std::size_t kQ14RawPiece = 200;
constexpr std::size_t kQ23RawPiece = 256;
constexpr std::uint32_t kRawPieceMs = 5;
constexpr std::uint32_t kRawEchoSeconds = 5;
constexpr int kPowerUpBeeps = 8;
constexpr std::uint32_t kBeepMs = 80;
// The operator may have to cross the bench to the terminal: the prompt waits a minute for the
// key, ringing again every few seconds.
constexpr std::uint32_t kPowerUpWaitMs = 60000;
constexpr std::uint32_t kPowerUpRingMs = 3000;
constexpr std::uint32_t kPowerUpCheckMs = 500;  // through the BIOS: a "Q" this often
constexpr std::uint32_t kLateAnswersMs = 100;
constexpr char kPowerUpLate[] = "POWER-UP key was not pressed in time!";
constexpr std::uint32_t kPurgeBoth = kPurgeTxClear | kPurgeRxClear;

ResultCode FailWith(const LoaderSession& session, ResultCode code) {
    return session.context.StopRequested() ? result::Stopped : code;
}

bool Stopped(const LoaderSession& session) {
    return session.context.StopRequested();
}

bool SendChar(TerminalLink& link, char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return link.LinkSend(std::span(&byte, 1)) != 0;
}

bool SendText(TerminalLink& link, std::string_view text) {
    return link.LinkSend(
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) != 0;
}

std::optional<std::uint8_t> ReceiveChar(TerminalLink& link, std::uint32_t ms) {
    std::uint8_t c = 0;
    if (link.LinkReceive(std::span(&c, 1), ms) != 1) return std::nullopt;
    return c;
}

// The first open of a step: "Handshaking ..." and, when it fails, the port named in the status.
ResultCode OpenFirst(LoaderSession& session, std::uint32_t baud, const char* status) {
    session.context.host.SetStatus(status);
    // The boot paths speak only over the serial line, whatever "Use USB" says.
    return session.link.LinkConnect(session.portName, baud, false) ? result::Ok
                                                                   : result::LinkNotOpened;
}

// The terminal has moved to another rate: the tool follows on a reopened port.
ResultCode Reopen(LoaderSession& session, std::uint32_t baud) {
    session.link.LinkClose();
    return session.link.LinkOpen(session.portName, baud) ? result::Ok : result::LinkNotOpened;
}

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

// The downloader as hex records of 200 bytes from its load address, each echoed whole and as sent
// before the next goes. 0, 14 or 28.
ResultCode SendHexRecords(LoaderSession& session, std::span<const std::uint8_t> image) {
    if (image.size() < 8) return result::DlpgmError;
    std::array<std::uint8_t, 4> start{};
    HexToBytes(std::string_view(reinterpret_cast<const char*>(image.data()), 8), start);
    std::uint32_t address = ReadU32Be(start.data());
    std::array<std::uint8_t, 2 * kHexRecordBytes + 11> echo{};
    for (std::size_t at = 8; at < image.size();) {
        if (Stopped(session)) return result::Stopped;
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

// "Q" until the downloader answers "H": 0 or 14.
ResultCode CheckDownloader(LoaderSession& session, std::uint32_t replyMs) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Stopped(session)) return result::Stopped;
        if (!SendChar(session.link, 'Q')) continue;
        if (ReceiveChar(session.link, replyMs) == 'H') return result::Ok;
    }
    return FailWith(session, result::DlpgmError);
}

// The downloader's load address and length, each echoed; then its bytes raw in pieces.
ResultCode SendDownloaderRaw(LoaderSession& session, std::span<const std::uint8_t> image,
                             std::size_t piece) {
    std::array<std::uint8_t, 4> address{};
    HexToBytes(std::string_view(reinterpret_cast<const char*>(image.data()), 8), address);
    ResultCode code = LoaderEcho(session, address, kRawEchoSeconds);
    if (code != result::Ok) return code;
    char length[9];
    std::snprintf(length, sizeof length, "%08X", static_cast<unsigned>(image.size() - 8));
    std::array<std::uint8_t, 4> lengthBytes{};
    HexToBytes(length, lengthBytes);
    code = LoaderEcho(session, lengthBytes, kRawEchoSeconds);
    if (code != result::Ok) return code;
    for (std::size_t at = 8; at < image.size(); at += piece) {
        if (Stopped(session)) return result::Stopped;
        session.link.LinkSend(image.subspan(at, std::min(piece, image.size() - at)));
        session.context.clock.SleepMs(kRawPieceMs);
    }
    return result::Ok;
}

}  // namespace

std::vector<std::uint8_t> DlpgmImage(DlpgmBuild build) {
    std::vector<std::uint8_t> image;
    std::size_t consumed = 0;
    // The build refuses provisioned texts that do not decode, so this holds an image.
    if (SRecordsToImage(EmbeddedDlpgmText(build), image, consumed) != 0) image.clear();
    return image;
}

ResultCode Q14BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::B);
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    ResultCode code = OpenFirst(session, kBootRomBaud, "Handshaking ...");
    if (code != result::Ok) return code;

    context.host.SetStatus("Loading Init. Data...");
    for (std::string_view record : Q14RegisterRecords()) {
        if (Stopped(session)) return result::Stopped;
        SendPaced(session, record);
        context.clock.SleepMs(1);
    }
    SendChar(link, ' ');
    context.clock.SleepMs(200);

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
    context.clock.SleepMs(200);
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    context.clock.SleepMs(200);

    code = Reopen(session, kDownloaderBaud);
    if (code != result::Ok) return code;
    context.host.SetStatus("Loading DLPGM Program...");
    link.LinkPurge(kPurgeRxClear);
    code = SendHexRecords(session, image);
    if (code != result::Ok) return code;
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    context.clock.SleepMs(500);

    // The run record's echo, then "HSOK" and a line end once the key is pressed.
    std::array<std::uint8_t, 16> answer{};
    std::size_t got = 0;
    const std::uint64_t shown = PowerUpPrompt(session);
    code = AwaitPowerUp(session, shown, [&](std::uint32_t ms) -> std::optional<ResultCode> {
        const std::uint64_t start = context.clock.NowMs();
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
        if (context.clock.NowMs() - start < ms) return FailWith(session, result::DlpgmError);
        return std::nullopt;
    });
    if (code != result::Ok) return code;
    link.LinkPurge(kPurgeRxClear);
    context.host.SetStatus("Checking DLPGM Program...");
    code = CheckDownloader(session, 100);
    if (code != result::Ok) return code;
    return Q14BiosFlash(session, bios);
}

ResultCode Q14BiosHandshake(LoaderSession& session) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::A);
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    ResultCode code = OpenFirst(session, kBootRomBaud, "Handshaking ...");
    if (code != result::Ok) return code;
    bool answered = false;
    for (int attempt = 0; attempt < 20000 && !answered; ++attempt) {
        if (Stopped(session)) return result::Stopped;
        if (!SendChar(link, 'D')) {
            link.LinkPurge(kPurgeBoth);
            continue;
        }
        answered = ReceiveChar(link, 3) == 'A';
    }
    link.LinkPurge(kPurgeBoth);
    link.LinkClose();
    if (!answered) return result::HandshakeFailed;
    if (!link.LinkOpen(session.portName, kDownloaderBaud)) return result::LinkNotOpened;

    context.host.SetStatus("Checking DLPGM Program...");
    bool running = false;
    for (int attempt = 0; attempt < 30 && !running; ++attempt) {
        if (!SendChar(link, 'Q')) continue;
        running = ReceiveChar(link, 50) == 'H';
    }
    if (!running) return FailWith(session, result::NoReply);

    context.host.SetStatus("Verifying ...");
    if (!SendChar(link, 'B')) return FailWith(session, result::NoReply);
    std::array<std::uint8_t, 12> challenge{};
    if (link.LinkReceive(challenge, 1000) < 8) return FailWith(session, result::NoReply);
    std::array<std::uint8_t, 8> proof{};
    DesBlock(challenge.data(), proof.data(), EmbeddedKeys().boot.data(), DesMode::Encrypt);
    if (!link.LinkSend(std::span(proof).subspan(4))) return FailWith(session, result::NoReply);
    const auto verdict = ReceiveChar(link, 2000);
    if (!verdict) return FailWith(session, result::NoReply);
    if (*verdict != 'O') return result::VerificationFail;
    if (!SendChar(link, 'D')) return FailWith(session, result::NoReply);
    // Its value says nothing the tool needs.
    if (!ReceiveChar(link, 1000)) return FailWith(session, result::NoReply);

    context.host.SetStatus("Loading DLPGM Program...");
    link.LinkPurge(kPurgeRxClear);
    if (image.size() < 8) return result::DlpgmError;
    code = SendDownloaderRaw(session, image, kQ14RawPiece);
    if (code != result::Ok) return code;
    const std::uint64_t shown = PowerUpPrompt(session);
    link.LinkPurge(kPurgeRxClear);
    // "Q" until the downloader, running once the key is pressed, answers "H".
    code = AwaitPowerUp(session, shown, [&](std::uint32_t ms) -> std::optional<ResultCode> {
        Clock& clock = context.clock;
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
    if (code != result::Ok) return code;
    // A "Q" sent before the key may be answered too, after this one: let such answers come and
    // drop them, so none is taken for the answer to the next command.
    context.clock.SleepMs(kLateAnswersMs);
    link.LinkPurge(kPurgeRxClear);
    return result::Ok;
}

ResultCode Q14MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    return Q14MonitorFlash(session, monitor);
}

ResultCode Q23BootHandshake(LoaderSession& session) {
    TerminalLink& link = session.link;
    ResultCode code = OpenFirst(session, kBootRomBaud, "Handshaking ...");
    if (code != result::Ok) return code;
    bool answered = false;
    for (int attempt = 0; attempt < 3000 && !answered; ++attempt) {
        if (Stopped(session)) return result::Stopped;
        link.LinkPurge(kPurgeBoth);
        if (!SendChar(link, 'U')) continue;
        const auto c = ReceiveChar(link, 20);
        answered = c == 'U' || c == '@';
    }
    if (!answered) return result::HandshakeFailed;

    SendChar(link, '\0');
    SendText(link, kQ23BaudRecord38400);
    code = Reopen(session, kQ23MiddleBaud);
    if (code != result::Ok) return code;
    SendChar(link, 'Q');
    if (!ReceiveChar(link, 1000)) return FailWith(session, result::NoReply);

    SendChar(link, '\0');
    SendText(link, kQ23BaudRecord115200);
    SendChar(link, '\0');
    code = Reopen(session, kDownloaderBaud);
    if (code != result::Ok) return code;
    SendChar(link, 'Q');
    const auto echo = ReceiveChar(link, 1000);
    if (!echo) return FailWith(session, result::NoReply);
    if (*echo != 'Q') return result::NoReply;
    SendChar(link, ' ');
    if (!ReceiveChar(link, 1000)) return FailWith(session, result::NoReply);
    return result::Ok;
}

ResultCode Q23BiosDownload(LoaderSession& session, std::span<const std::uint8_t> bios) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::C);
    JobContext& context = session.context;
    TerminalLink& link = session.link;
    context.host.SetStatus("Loading Init. Data...");
    std::array<std::uint8_t, 32> echo{};
    for (std::string_view record : Q23RegisterRecords()) {
        if (Stopped(session)) return result::Stopped;
        SendText(link, record);
        SendChar(link, ' ');
        const std::size_t want = record.size() + 1;
        if (link.LinkReceive(std::span(echo).first(want), 2000) < want)
            return FailWith(session, result::InitDataError);
        if (std::string_view(reinterpret_cast<const char*>(echo.data()), record.size()) != record)
            return result::InitDataError;
    }
    SendChar(link, ' ');
    if (!ReceiveChar(link, 1000)) return FailWith(session, result::NoReply);

    context.clock.SleepMs(20);
    context.host.SetStatus("Loading DLPGM Program...");
    ResultCode code = SendHexRecords(session, image);
    if (code != result::Ok) return code;
    context.host.SetStatus("Running...");
    SendText(link, kRunRecord);
    std::array<std::uint8_t, 10> run{};
    if (link.LinkReceive(run, 3000) < run.size()) return FailWith(session, result::DlpgmError);
    if (!std::ranges::equal(run, kRunRecord)) return result::DlpgmError;
    return Q23BiosFlash(session, bios);
}

ResultCode Q23BiosHandshake(LoaderSession& session) {
    TerminalLink& link = session.link;
    ResultCode code = OpenFirst(session, kBootRomBaud, "Handshaking ...");
    if (code != result::Ok) return code;
    bool answered = false;
    for (int attempt = 0; attempt < 20000 && !answered; ++attempt) {
        if (Stopped(session)) return result::Stopped;
        if (!SendChar(link, 'U')) continue;
        const auto first = ReceiveChar(link, 3);
        if (!first) continue;
        const auto second = ReceiveChar(link, 3);
        answered = *first == 'U' || (*first == 'O' && second == 'K');
    }
    link.LinkClose();
    return answered ? result::Ok : result::HandshakeFailed;
}

ResultCode Q23MonitorDownload(LoaderSession& session, std::span<const std::uint8_t> monitor) {
    const std::vector<std::uint8_t> image = DlpgmImage(DlpgmBuild::C);
    ResultCode code = OpenFirst(session, kDownloaderBaud, "Loading DLPGM Program...");
    if (code != result::Ok) return code;
    if (image.size() < 8) return result::DlpgmError;
    code = SendDownloaderRaw(session, image, kQ23RawPiece);
    if (code != result::Ok) return code;
    // The downloader says "OK" once it has its bytes and runs.
    code = LoaderAwaitOk(session, {}, 10);
    if (code != result::Ok) return FailWith(session, result::DlpgmError);
    session.context.clock.SleepMs(1000);
    return Q23MonitorFlash(session, monitor);
}

}  // namespace dorvanes
