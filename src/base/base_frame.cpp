#include "base/base_frame.h"

#include <array>

#include "common/job_context.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

constexpr std::size_t kLengthAt = 1;
constexpr std::size_t kDataAt = 3;

std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes)
        x ^= b;
    return x;
}

// A byte that did not come because of Stop is a Stop, not a line fault.
ResultCode StoppedOr(const JobContext& context, ResultCode code) {
    return context.StopRequested() ? result::Stopped : code;
}

}  // namespace

std::vector<std::uint8_t> BuildBaseFrame(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n > kBaseMaxFrameData) return {};
    std::vector<std::uint8_t> frame;
    frame.reserve(n + kBaseFrameOverhead);
    frame.push_back(kBaseStx);
    frame.push_back(static_cast<std::uint8_t>(n / 100));
    frame.push_back(static_cast<std::uint8_t>((n % 100 / 10) << 4 | (n % 10)));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kBaseEtx);
    frame.push_back(Xor(std::span(frame).subspan(kLengthAt)));
    return frame;
}

std::size_t BaseFrameLength(std::uint8_t hundreds, std::uint8_t bcd) {
    return std::size_t{hundreds} * 100 + static_cast<std::size_t>(bcd >> 4) * 10 + (bcd & 0x0F);
}

int SendBaseFrame(TerminalLink& link, std::span<const std::uint8_t> data) {
    const std::vector<std::uint8_t> frame = BuildBaseFrame(data);
    if (frame.empty()) return 0;
    return link.LinkSend(frame);
}

ResultCode ReceiveBaseFrame(TerminalLink& link, JobContext& context,
                            std::vector<std::uint8_t>& data) {
    data.clear();
    std::array<std::uint8_t, kBaseReceiveArea> area{};
    const std::span<std::uint8_t> bytes(area);

    // Bytes before the STX are noise and are dropped, one a read.
    bool haveStx = false;
    for (unsigned i = 0; i < kBaseStxReads && !haveStx; ++i) {
        if (context.StopRequested()) return result::Stopped;
        haveStx = link.LinkReceive(bytes.first(1), kBaseStxWaitMs) == 1 && area[0] == kBaseStx;
    }
    if (!haveStx) return StoppedOr(context, result::NoReply);

    if (link.LinkReceive(bytes.subspan(kLengthAt, 2), kBaseByteWaitMs) != 2) {
        return StoppedOr(context, result::NoReply);
    }
    const std::size_t length = BaseFrameLength(area[1], area[2]);
    // An answer the area cannot hold is refused before any of it lands.
    if (length > kBaseMaxAnswer) return result::NoReply;

    // Data, ETX and check byte one at a time, so a stalled line fails within one byte's wait.
    const std::size_t end = kDataAt + length + 2;
    for (std::size_t next = kDataAt; next < end; ++next) {
        if (context.StopRequested()) return result::Stopped;
        if (link.LinkReceive(bytes.subspan(next, 1), kBaseByteWaitMs) != 1) {
            return StoppedOr(context, result::NoReply);
        }
    }
    if (Xor(bytes.subspan(kLengthAt, end - 1 - kLengthAt)) != area[end - 1]) {
        return result::NoReply;
    }
    data.assign(area.begin() + kDataAt,
                area.begin() + static_cast<std::ptrdiff_t>(kDataAt + length));
    return result::Ok;
}

}  // namespace dorvanes
