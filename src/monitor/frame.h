// Monitor frames: STX, command, 16-bit big-endian length, data, XOR check byte; and the one
// request/response exchange every monitor command goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"

namespace dorvanes {

class TerminalLink;
struct JobContext;

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::size_t kFrameOverhead = 5;  // STX, command, two length bytes, check

// XOR of the bytes (the byte itself for one byte, 0 for none).
std::uint8_t CheckByte(std::span<const std::uint8_t> bytes);

// A whole frame: STX, command, length, data, check byte over command, length and data.
std::vector<std::uint8_t> BuildFrame(std::uint8_t command, std::span<const std::uint8_t> data);

// Receive codes of ReceiveFrame.
namespace receive {
inline constexpr int Ok = 0;
inline constexpr int NoStx = 1;
inline constexpr int NoCommand = 2;
inline constexpr int Missing = 3;   // a length, data or check byte did not come
inline constexpr int TooLong = 4;   // the (declared or known) length above capacity + 3
inline constexpr int BadCheck = 5;  // after the "error 5" message, unless takenWhenInvalid
inline constexpr int Stopped = 28;
}  // namespace receive

inline constexpr std::uint32_t kFrameByteTimeoutMs = 500;

// How ReceiveFrame takes the bytes after the STX. The defaults are every command's reply: the
// length field says how many data bytes follow, each byte waits 500 ms (the two length bytes
// share one such wait) and a wrong check byte is an error shown to the operator. The
// handshake's SetBaud reply is of known size, waits 200 ms for each byte of its own and is used
// even when it is not valid.
struct FrameRules {
    std::uint32_t byteTimeoutMs = kFrameByteTimeoutMs;
    // Not 0: that many data bytes are read, one byte at a time from the length field on,
    // whatever the length field says.
    std::uint16_t knownLength = 0;
    // The caller uses whatever came: the buffer starts cleared, so a byte that never came
    // reads 0, and a wrong check byte is only returned, never shown as "error 5".
    bool takenWhenInvalid = false;
};

// Receives one frame into `buffer`. `capacity` is the count of data bytes the caller expects at
// most; the buffer must hold capacity + 8 bytes (a smaller buffer lowers the capacity, so a
// reply never lands past it). timeoutMs bounds the wait for the STX only; later bytes get
// rules.byteTimeoutMs each. Whatever the code, the bytes that came are in the buffer where they
// belong; on Ok it holds the frame from the STX to the check byte.
int ReceiveFrame(TerminalLink& link, JobContext& context, std::span<std::uint8_t> buffer,
                 std::uint16_t capacity, std::uint32_t timeoutMs, const FrameRules& rules = {});

// Purges, sends the request, receives the reply. 28 on Stop, 255 on any receive failure,
// 254 for a terminal status of 255, else the reply's status byte (0 is success).
// `meanwhile`, when given, runs once the request has been handed to the link and before the
// reply is awaited: work that can be done while the request's last bytes are still on the line.
ResultCode MonitorExchange(TerminalLink& link, JobContext& context,
                           std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                           std::uint16_t replyCapacity, std::uint32_t timeoutMs,
                           const std::function<void()>& meanwhile = {});

}  // namespace dorvanes
