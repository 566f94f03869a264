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
constexpr std::uint32_t kSetBaudStxMs = 500;  // ten polls of 50 ms
// The reply's data: the compression flag, then the challenge.
constexpr std::uint16_t kSetBaudReplyData = 9;
// Each byte after the reply's STX waits 200 ms; the reply is used even when it is not valid.
constexpr FrameRules kSetBaudRules{
    .byteTimeoutMs = 200, .knownLength = kSetBaudReplyData, .takenWhenInvalid = true};
constexpr std::size_t kSetBaudFlag = 4;  // the flag's offset in the frame
constexpr std::uint32_t kSetBaudRetryMs = 10;
constexpr std::uint8_t kCompressFlag = 0x43;  // "C"
constexpr std::uint32_t kBeforeCloseMs = 30;
constexpr std::uint32_t kBeforeReopenMs = 50;
constexpr std::uint32_t kAfterReopenMs = 30;

// How many times each session command is sent at most, and how long its reply may take.
constexpr CommandTiming kVerifyTiming{3, 100};
constexpr CommandTiming kClockTiming{2, 3000};
constexpr CommandTiming kRebuildTiming{2, 65000};
constexpr CommandTiming kListTiming{1, 6000};
constexpr CommandTiming kChallengeTiming{2, 2000};
constexpr CommandTiming kPasswordTiming{2, 3000};
constexpr CommandTiming kKeyDataTiming{2, 8000};
constexpr std::uint32_t kKeyDataRecordMs = 200;  // the reply may take this much more a record
constexpr CommandTiming kEraseTiming{2, 8000};
constexpr CommandTiming kFlashWriteTiming{2, 5000};
constexpr CommandTiming kFlashFinishTiming{2, 1500};
constexpr std::uint16_t kListReplyCapacity = 7680;
constexpr std::uint16_t kChallengeReplyCapacity = 20;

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

// "Q" until the monitor answers "R", at most kWakeAttempts times, with a dot on the status line
// after every kWakeDotEvery of them.
ResultCode WakeMonitor(MonitorSession& session) {
    TerminalLink& link = session.link;
    JobContext& context = session.context;
    std::string status = "Handshaking ...";
    context.host.SetStatus(status);
    for (int attempt = 1; attempt <= kWakeAttempts; ++attempt) {
        if (context.StopRequested()) return result::Stopped;
        const std::uint8_t query = kWakeQuery;
        link.LinkSend(std::span(&query, 1));
        std::uint8_t answer = 0;
        if (link.LinkReceive(std::span(&answer, 1), kWakeReceiveMs) == 1 && answer == kWakeAnswer) {
            return result::Ok;
        }
        if (attempt % kWakeDotEvery == 0) {
            status += ".";
            context.host.SetStatus(status);
        }
    }
    return result::HandshakeFailed;
}

// Asks the terminal to switch to session.baud and keeps what its reply says: compression and
// the challenge. Taken even when no reply was valid: the terminal has likely switched anyway.
ResultCode SwitchTerminalRate(MonitorSession& session) {
    TerminalLink& link = session.link;
    JobContext& context = session.context;
    const std::vector<std::uint8_t> setBaud = BuildFrame(monitor_cmd::SetBaud, U32Be(session.baud));
    std::array<std::uint8_t, kSetBaudReplyData + kFrameOverhead> reply{};
    for (int attempt = 0; attempt < kSetBaudAttempts; ++attempt) {
        link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
        link.LinkSend(setBaud);
        const int code =
            ReceiveFrame(link, context, reply, kSetBaudReplyData, kSetBaudStxMs, kSetBaudRules);
        if (code == receive::Ok) break;
        // A Stop before the reply began ends the handshake at once; one after it only cuts the
        // reply short, and the next attempt's wait sees it (once its request is sent).
        if (code == receive::Stopped && reply[0] != kStx) return result::Stopped;
        // A reply that came in full but wrong is asked for again after a moment; none, or one
        // cut short, at once.
        if (code == receive::BadCheck) context.clock.SleepMs(kSetBaudRetryMs);
    }
    // A Stop that cut the last reply short must not be taken for a finished handshake.
    if (context.StopRequested()) return result::Stopped;
    session.termCompress = reply[kSetBaudFlag] == kCompressFlag;
    std::copy_n(reply.begin() + kSetBaudFlag + 1, session.challenge.size(),
                session.challenge.begin());
    return result::Ok;
}

// Closes the link and opens it again at the session's rate, with the pauses the terminal needs.
ResultCode ReopenAtSessionRate(MonitorSession& session) {
    TerminalLink& link = session.link;
    Clock& clock = session.context.clock;
    clock.SleepMs(kBeforeCloseMs);
    link.LinkClose();
    clock.SleepMs(kBeforeReopenMs);
    // Same arguments as the wake-up, so a USB session reopens its pipes rather than a port.
    if (!link.LinkConnect(session.portName, session.baud, session.useUsb)) {
        return result::LinkNotOpened;
    }
    clock.SleepMs(kAfterReopenMs);
    return result::Ok;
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
    if (!session.link.LinkConnect(session.portName, kWakeBaud, session.useUsb)) {
        return result::LinkNotOpened;
    }
    if (const ResultCode code = WakeMonitor(session); code != result::Ok) return code;
    session.context.clock.SleepMs(kAfterWakeMs);
    session.context.host.SetStatus("Handshake Ok !");
    if (const ResultCode code = SwitchTerminalRate(session); code != result::Ok) return code;
    return ReopenAtSessionRate(session);
}

ResultCode VerifyTool(MonitorSession& session, const MonitorKey& key) {
    std::array<std::uint8_t, 9> data{};
    DesBlock(session.challenge.data(), data.data(), key.data(), DesMode::Encrypt);
    data[8] = session.termCompress ? kCompressFlag : 0x00;
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::VerifyTool, data);

    const ResultCode code = ExchangeTries(session, request, kVerifyTiming);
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
    return Failure(ExchangeTries(session, BuildFrame(monitor_cmd::SetClock, data), kClockTiming),
                   result::ClockError);
}

ResultCode RebuildFileSystem(MonitorSession& session) {
    const std::array<std::uint8_t, 1> data = {1};
    return Failure(
        ExchangeTries(session, BuildFrame(monitor_cmd::RebuildFileSystem, data), kRebuildTiming),
        result::RebuildFsError);
}

ResultCode ReadFileList(MonitorSession& session, std::vector<TerminalFileEntry>& entries) {
    entries.clear();
    std::vector<std::uint8_t> reply;
    const ResultCode code = ExchangeTries(session, BuildFrame(monitor_cmd::ReadFileList, {}),
                                          kListTiming, kListReplyCapacity, reply);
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
    const ResultCode code = ExchangeTries(session, BuildFrame(monitor_cmd::GetChallenge, {}),
                                          kChallengeTiming, kChallengeReplyCapacity, reply);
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
        ExchangeTries(session, BuildFrame(monitor_cmd::ProveSuperPassword, data), kPasswordTiming),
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
    const std::uint32_t timeoutMs = kKeyDataTiming.timeoutMs + kKeyDataRecordMs * records;
    return Failure(ExchangeTries(session, request, kKeyDataTiming.tries, timeoutMs),
                   result::KeyDownloadRefused);
}

ResultCode FlashErase(MonitorSession& session, std::uint16_t length) {
    std::array<std::uint8_t, 2> data{};
    WriteU16Be(length, data.data());
    return Failure(ExchangeTries(session, BuildFrame(monitor_cmd::FlashErase, data), kEraseTiming),
                   result::EraseFlashError);
}

ResultCode FlashWrite(MonitorSession& session, std::span<const std::uint8_t> data,
                      std::uint16_t offset) {
    std::vector<std::uint8_t> body(2);
    WriteU16Be(offset, body.data());
    body.insert(body.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::FlashWrite, body);
    if (request.empty()) return result::WriteFlashError;
    return Failure(ExchangeTries(session, request, kFlashWriteTiming), result::WriteFlashError);
}

ResultCode FlashFinish(MonitorSession& session) {
    return ExchangeTries(session, BuildFrame(monitor_cmd::FlashFinish, {}), kFlashFinishTiming);
}

}  // namespace dorvanes
