/*
 * Implements two test personalities: one echoes each byte, the other answers monitor frames.
 * FramePersonality collects bytes from an STX until the header, the declared data length and the
 * check byte are all in. It then checks the XOR of command, length and data. A good frame goes to
 * the handler, whose result is sent back in a frame with the same command. A bad frame is dropped
 * without a reply.
 */
#include "sim/personalities.h"

#include <algorithm>
#include <utility>

namespace dorvanes::sim {

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::size_t kHeaderSize = 4;  // STX, command, two length bytes
constexpr std::size_t kMaxData = 0xFFFF;

// XOR over command, length and data: everything but the STX and the check byte itself.
std::uint8_t CheckByte(std::span<const std::uint8_t> bytes) {
    std::uint8_t check = 0;
    for (std::uint8_t b : bytes)
        check ^= b;
    return check;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data) {
    // The length field cannot say more; a handler that returns more is cut short.
    const std::size_t length = std::min(data.size(), kMaxData);
    std::vector<std::uint8_t> frame;
    frame.reserve(length + kHeaderSize + 1);
    frame.push_back(kStx);
    frame.push_back(command);
    // The length goes high byte first, so 300 data bytes give 0x01 then 0x2C.
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    // The check starts at index 1, so it covers command, length and data but not the STX.
    frame.push_back(CheckByte(std::span(frame).subspan(1)));
    return frame;
}

std::vector<std::uint8_t> StatusThenData(std::uint8_t /*command*/,
                                         std::span<const std::uint8_t> data) {
    // The reply's first byte stays 0, the Ok status, so a request with data {7, 8} is answered
    // with {0, 7, 8}.
    std::vector<std::uint8_t> reply(data.size() + 1, 0);
    std::copy(data.begin(), data.end(), reply.begin() + 1);
    return reply;
}

}  // namespace

void EchoPersonality::OnByte(std::uint8_t byte, Wire& wire) {
    wire.Send(std::span(&byte, 1));
}

FramePersonality::FramePersonality(Handler handler)
    : handler_(handler ? std::move(handler) : Handler(StatusThenData)) {}

void FramePersonality::OnByte(std::uint8_t byte, Wire& wire) {
    // Only an empty buffer waits for STX, so noise between frames is dropped while a 0x02 inside a
    // frame is kept as data.
    if (frame_.empty() && byte != kStx) return;
    frame_.push_back(byte);
    if (frame_.size() < kHeaderSize) return;
    const std::size_t length = (std::size_t{frame_[2]} << 8) | frame_[3];
    // A frame with 2 data bytes is complete at 4 + 2 + 1 = 7 bytes.
    if (frame_.size() < kHeaderSize + length + 1) return;

    const std::span<const std::uint8_t> frame(frame_);
    const bool good = CheckByte(frame.subspan(1, length + 3)) == frame.back();
    if (good) {
        const std::vector<std::uint8_t> reply =
            handler_(frame[1], frame.subspan(kHeaderSize, length));
        wire.Send(BuildFrame(frame[1], reply));
    }
    // The buffer is cleared after good and bad frames alike, so the next frame must begin with a
    // fresh STX.
    frame_.clear();
}

}  // namespace dorvanes::sim
