#include "monitor/frame.h"

#include <algorithm>

#include "common/job_context.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::uint32_t kStxPollMs = 50;
constexpr std::size_t kHeaderSize = 4;  // STX, command, two length bytes
// The length field may exceed the caller's capacity by this much and still be taken.
constexpr std::size_t kLengthSlack = 3;

// A byte that did not come because of Stop is a Stop, not a line fault.
int StoppedOr(const JobContext& context, int code) {
    return context.StopRequested() ? receive::Stopped : code;
}

}  // namespace

std::uint8_t CheckByte(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes)
        x ^= b;
    return x;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
    // The length field has 16 bits; more data cannot be framed, so nothing is.
    if (data.size() > 0xFFFF) return {};
    std::vector<std::uint8_t> frame;
    frame.reserve(data.size() + kFrameOverhead);
    frame.push_back(kStx);
    frame.push_back(command);
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(CheckByte(std::span(frame).subspan(1)));
    return frame;
}

int ReceiveFrame(TerminalLink& link, JobContext& context, std::span<std::uint8_t> buffer,
                 std::uint16_t capacity, std::uint32_t timeoutMs, const FrameRules& rules) {
    // The largest frame taken is capacity + 8 bytes. A caller's buffer smaller than that lowers
    // the capacity to what fits, and one that cannot hold even the smallest such frame takes
    // nothing, so a long reply is refused as too long instead of landing past the buffer.
    if (buffer.size() < kHeaderSize + kLengthSlack + 1) return receive::TooLong;
    std::size_t maxLength = std::size_t{capacity} + kLengthSlack;
    maxLength = std::min(maxLength, buffer.size() - kFrameOverhead);

    if (rules.takenWhenInvalid) {
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    } else {
        buffer[0] = 0;
    }
    std::uint16_t polls = static_cast<std::uint16_t>(timeoutMs / kStxPollMs);
    if (timeoutMs % kStxPollMs != 0) ++polls;

    // Anything before the STX is noise and is dropped, one byte per poll.
    bool haveStx = false;
    for (std::uint16_t i = 0; i < polls; ++i) {
        if (context.StopRequested()) return receive::Stopped;
        if (link.LinkReceive(buffer.first(1), kStxPollMs) == 1 && buffer[0] == kStx) {
            haveStx = true;
            break;
        }
    }
    if (!haveStx) return receive::NoStx;

    const std::uint32_t byteMs = rules.byteTimeoutMs;
    if (link.LinkReceive(buffer.subspan(1, 1), byteMs) == 0) {
        return StoppedOr(context, receive::NoCommand);
    }
    std::size_t next = kHeaderSize;  // where the next byte read one at a time lands
    std::size_t length = rules.knownLength;
    if (length == 0) {
        // Both length bytes must come: a half length would be read from stale buffer contents.
        if (link.LinkReceive(buffer.subspan(2, 2), byteMs) != 2) {
            return StoppedOr(context, receive::Missing);
        }
        length = std::size_t{buffer[2]} << 8 | buffer[3];
    } else {
        next = 2;
    }
    if (length > maxLength) return StoppedOr(context, receive::TooLong);

    // The rest one byte at a time, so a stalled line fails within one byte's wait.
    for (; next <= length + kHeaderSize; ++next) {
        if (context.StopRequested()) return receive::Stopped;
        if (link.LinkReceive(buffer.subspan(next, 1), byteMs) == 0) {
            return StoppedOr(context, receive::Missing);
        }
    }

    if (CheckByte(buffer.subspan(1, length + 3)) == buffer[length + kHeaderSize]) {
        return receive::Ok;
    }
    if (!rules.takenWhenInvalid) context.host.ShowMessage("", "error 5", MessageIcon::None);
    return receive::BadCheck;
}

ResultCode MonitorExchange(TerminalLink& link, JobContext& context,
                           std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                           std::uint16_t replyCapacity, std::uint32_t timeoutMs,
                           const std::function<void()>& meanwhile) {
    link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
    // A send that failed shows up as a missing reply.
    link.LinkSend(request);
    if (meanwhile) meanwhile();
    const int code = ReceiveFrame(link, context, reply, replyCapacity, timeoutMs);
    if (code != receive::Ok) return code == receive::Stopped ? result::Stopped : result::NoReply;
    const std::uint8_t status = reply[kHeaderSize];
    return status == 0xFF ? result::TerminalStatus255 : status;
}

}  // namespace dorvanes
