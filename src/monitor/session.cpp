#include "monitor/session.h"

#include <algorithm>
#include <vector>

#include "formats/bytes.h"
#include "formats/des.h"
#include "formats/provisioning.h"
#include "link/terminal_link.h"
#include "monitor/command.h"
#include "monitor/frame.h"

namespace dorvanes {

namespace {

constexpr std::uint32_t kWakeBaud = 9600;
constexpr int kWakeAttempts = 4800;
constexpr int kWakeDotEvery = 95;
constexpr std::uint32_t kWakeReceiveMs = 50;
constexpr std::uint8_t kWakeQuery = 0x51;   // "Q"
constexpr std::uint8_t kWakeAnswer = 0x52;  // "R"
constexpr std::uint32_t kAfterWakeMs = 300;

constexpr int kSetBaudAttempts = 2;
constexpr int kSetBaudStxPolls = 10;
constexpr std::uint32_t kSetBaudStxPollMs = 50;
constexpr std::size_t kSetBaudReplyRest = 13;  // command to check byte
constexpr std::uint32_t kSetBaudByteMs = 200;
constexpr std::uint32_t kSetBaudRetryMs = 10;
constexpr std::uint8_t kCompressFlag = 0x43;  // "C"
constexpr std::uint32_t kBeforeCloseMs = 30;
constexpr std::uint32_t kBeforeReopenMs = 50;
constexpr std::uint32_t kAfterReopenMs = 30;

constexpr std::uint32_t kEndSettleMs = 20;
constexpr std::size_t kReplyData = 5;  // first byte after the status
constexpr std::size_t kEntrySize = 24;
constexpr std::size_t kMaxEntries = 256;
constexpr std::size_t kWrappedCountLength = 6144;

// The order the terminal family is tried in, and whether a result other than 0 and 29 from
// that key is passed over instead of ending the identification.
struct IdentifyTry {
    int variant;
    bool ignoreOther;
};
constexpr std::array<IdentifyTry, 6> kIdentifyOrder = {{
    {3, false},  // D
    {0, false},  // A
    {1, false},  // B
    {2, true},   // C
    {4, true},   // E
    {5, false},  // F
}};

// A result that is not success, not "no reply" and not Stop becomes the command's own failure.
ResultCode Failure(ResultCode code, ResultCode failure) {
    if (code == result::Ok || code == result::NoReply || code == result::Stopped) return code;
    return failure;
}

}  // namespace

std::string TerminalFileEntry::Name() const {
    const auto first = raw.begin() + 3;
    const auto last = first + 17;
    return std::string(first, std::find(first, last, 0));
}

std::uint32_t TerminalFileEntry::Size() const {
    return ReadU32Be(raw.data() + 20);
}

ResultCode MonitorHandshake(MonitorSession& session) {
    TerminalLink& link = session.link;
    JobContext& context = session.context;

    if (!link.LinkConnect(session.portName, kWakeBaud, session.useUsb)) {
        return result::LinkNotOpened;
    }

    std::string status = "Handshaking ...";
    context.host.SetStatus(status);
    bool awake = false;
    for (int attempt = 1; attempt <= kWakeAttempts; ++attempt) {
        if (context.StopRequested()) return result::Stopped;
        const std::uint8_t query = kWakeQuery;
        link.LinkSend(std::span(&query, 1));
        std::uint8_t answer = 0;
        if (link.LinkReceive(std::span(&answer, 1), kWakeReceiveMs) == 1 && answer == kWakeAnswer) {
            awake = true;
            break;
        }
        if (attempt % kWakeDotEvery == 0) {
            status += ".";
            context.host.SetStatus(status);
        }
    }
    if (!awake) return result::HandshakeFailed;

    context.clock.SleepMs(kAfterWakeMs);
    context.host.SetStatus("Handshake Ok !");

    const std::vector<std::uint8_t> setBaud = BuildFrame(monitor_cmd::SetBaud, U32Be(session.baud));
    // STX, command, length, status/flag byte, 8 challenge bytes, check byte; one spare.
    std::array<std::uint8_t, 15> reply{};
    for (int attempt = 0; attempt < kSetBaudAttempts; ++attempt) {
        link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
        link.LinkSend(setBaud);
        reply.fill(0);
        bool haveStx = false;
        for (int poll = 0; poll < kSetBaudStxPolls; ++poll) {
            if (context.StopRequested()) return result::Stopped;
            if (link.LinkReceive(std::span(reply).first(1), kSetBaudStxPollMs) == 1 &&
                reply[0] == kStx) {
                haveStx = true;
                break;
            }
        }
        if (!haveStx) continue;
        std::size_t got = 0;
        while (got < kSetBaudReplyRest &&
               link.LinkReceive(std::span(reply).subspan(1 + got, 1), kSetBaudByteMs) == 1) {
            ++got;
        }
        if (got < kSetBaudReplyRest) continue;
        if (CheckByte(std::span(reply).subspan(1, 12)) == reply[13]) break;
        context.clock.SleepMs(kSetBaudRetryMs);
    }
    // A Stop that cut the last reply short must not be taken for a finished handshake.
    if (context.StopRequested()) return result::Stopped;

    // Taken even when no reply was valid: the terminal has likely switched its rate anyway.
    session.termCompress = reply[4] == kCompressFlag;
    std::copy_n(reply.begin() + 5, session.challenge.size(), session.challenge.begin());

    context.clock.SleepMs(kBeforeCloseMs);
    link.LinkClose();
    context.clock.SleepMs(kBeforeReopenMs);
    // Same arguments as the wake-up, so a USB session reopens its pipes rather than a port.
    if (!link.LinkConnect(session.portName, session.baud, session.useUsb)) {
        return result::LinkNotOpened;
    }
    context.clock.SleepMs(kAfterReopenMs);
    return result::Ok;
}

ResultCode VerifyTool(MonitorSession& session, const MonitorKey& key) {
    std::array<std::uint8_t, 9> data{};
    DesBlock(session.challenge.data(), data.data(), key.data(), DesMode::Encrypt);
    data[8] = session.termCompress ? kCompressFlag : 0x00;
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::VerifyTool, data);

    std::vector<std::uint8_t> reply;
    const ResultCode code = ExchangeTries(session, request, 3, 100, 10, reply);
    if (code == result::Ok || code == result::Stopped || code == result::NoReply) return code;
    return result::VerificationFail;
}

ResultCode IdentifyTerminal(MonitorSession& session) {
    const ProvisionedKeys& keys = EmbeddedKeys();
    // A variant from an earlier identification must not outlive a failed one.
    session.variant = -1;
    for (const IdentifyTry& t : kIdentifyOrder) {
        const ResultCode code =
            VerifyTool(session, keys.verify[static_cast<std::size_t>(t.variant)]);
        if (code == result::Ok) {
            session.variant = t.variant;
            return result::Ok;
        }
        if (code != result::VerificationFail && !t.ignoreOther) return code;
    }
    return result::VerificationFail;
}

ResultCode SetClock(MonitorSession& session, const std::tm& localTime) {
    // Years since 1900 with the century taken off; the modulo keeps every year valid BCD.
    const int year = ((localTime.tm_year % 100) + 100) % 100;
    const std::array<std::uint8_t, 6> data = {
        BinaryToBcd(static_cast<std::uint8_t>(year)),
        BinaryToBcd(static_cast<std::uint8_t>(localTime.tm_mon + 1)),
        BinaryToBcd(static_cast<std::uint8_t>(localTime.tm_mday)),
        BinaryToBcd(static_cast<std::uint8_t>(localTime.tm_hour)),
        BinaryToBcd(static_cast<std::uint8_t>(localTime.tm_min)),
        BinaryToBcd(static_cast<std::uint8_t>(localTime.tm_sec)),
    };
    return Failure(ExchangeTries(session, BuildFrame(monitor_cmd::SetClock, data), 2, 3000),
                   result::ClockError);
}

ResultCode RebuildFileSystem(MonitorSession& session) {
    const std::array<std::uint8_t, 1> data = {1};
    return Failure(
        ExchangeTries(session, BuildFrame(monitor_cmd::RebuildFileSystem, data), 2, 65000),
        result::RebuildFsError);
}

ResultCode ReadFileList(MonitorSession& session, std::vector<TerminalFileEntry>& entries) {
    entries.clear();
    std::vector<std::uint8_t> reply;
    const ResultCode code =
        ExchangeTries(session, BuildFrame(monitor_cmd::ReadFileList, {}), 1, 6000, 7680, reply);
    if (code != result::Ok) return code;

    const std::size_t length = ReadU16Be(reply.data() + 2);
    std::size_t count = reply[kReplyData];
    if (count == 0 && length >= kWrappedCountLength) count = kMaxEntries;
    // The count may promise more entries than the reply carries: take only whole ones it holds.
    const std::size_t held = length >= 2 ? (length - 2) / kEntrySize : 0;
    count = std::min({count, held, kMaxEntries});
    entries.resize(count);
    const std::uint8_t* p = reply.data() + kReplyData + 1;
    for (TerminalFileEntry& entry : entries) {
        std::copy_n(p, kEntrySize, entry.raw.begin());
        p += kEntrySize;
    }
    return result::Ok;
}

void EndDownload(MonitorSession& session) {
    TerminalLink& link = session.link;
    link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
    link.LinkSend(BuildFrame(monitor_cmd::EndDownload, {}));
    session.context.clock.SleepMs(kEndSettleMs);
}

ResultCode GetChallenge(MonitorSession& session, std::array<std::uint8_t, 8>& challenge) {
    std::vector<std::uint8_t> reply;
    const ResultCode code =
        ExchangeTries(session, BuildFrame(monitor_cmd::GetChallenge, {}), 2, 2000, 20, reply);
    if (code != result::Ok) return code;
    // Only bytes the reply carries: a short one must not hand over its check byte as challenge.
    const std::size_t length = ReadU16Be(reply.data() + 2);
    const std::size_t held = std::min(length > 0 ? length - 1 : 0, challenge.size());
    challenge.fill(0);
    std::copy_n(reply.begin() + kReplyData, held, challenge.begin());
    return result::Ok;
}

MonitorKey SuperPasswordKey(std::string_view password) {
    MonitorKey key;
    key.fill(0x46);  // "F"
    const std::size_t n = std::min(password.size(), key.size());
    std::copy_n(password.begin(), n, key.begin());
    return key;
}

ResultCode ProveSuperPassword(MonitorSession& session, const std::array<std::uint8_t, 8>& challenge,
                              std::string_view password) {
    const MonitorKey key = SuperPasswordKey(password);
    std::array<std::uint8_t, 8> data{};
    DesBlock(challenge.data(), data.data(), key.data(), DesMode::Encrypt);
    return Failure(
        ExchangeTries(session, BuildFrame(monitor_cmd::ProveSuperPassword, data), 2, 3000),
        result::VerificationFail);
}

ResultCode KeyData(MonitorSession& session, std::uint8_t records,
                   std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> body;
    body.reserve(data.size() + 1);
    body.push_back(records);
    body.insert(body.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::KeyData, body);
    // More than a frame's 16-bit length can carry is never sent cut short.
    if (request.empty()) return result::KeyDownloadRefused;
    const std::uint32_t timeoutMs = 8000 + 200u * records;
    return Failure(ExchangeTries(session, request, 2, timeoutMs), result::KeyDownloadRefused);
}

ResultCode FlashErase(MonitorSession& session, std::uint16_t length) {
    std::array<std::uint8_t, 2> data{};
    WriteU16Be(length, data.data());
    return Failure(ExchangeTries(session, BuildFrame(monitor_cmd::FlashErase, data), 2, 8000),
                   result::EraseFlashError);
}

ResultCode FlashWrite(MonitorSession& session, std::span<const std::uint8_t> data,
                      std::uint16_t offset) {
    std::vector<std::uint8_t> body(2);
    WriteU16Be(offset, body.data());
    body.insert(body.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::FlashWrite, body);
    if (request.empty()) return result::WriteFlashError;
    return Failure(ExchangeTries(session, request, 2, 5000), result::WriteFlashError);
}

ResultCode FlashFinish(MonitorSession& session) {
    return ExchangeTries(session, BuildFrame(monitor_cmd::FlashFinish, {}), 2, 1500);
}

}  // namespace dorvanes
