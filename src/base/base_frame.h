// Base station frames: STX, the data length L as L div 100 and the BCD digits of L mod 100, the
// data, ETX, and a check byte that is the XOR of everything after the STX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace dorvanes {

class TerminalLink;
struct JobContext;

inline constexpr std::uint8_t kBaseStx = 0x02;
inline constexpr std::uint8_t kBaseEtx = 0x03;
inline constexpr std::size_t kBaseFrameOverhead = 5;  // STX, two length bytes, ETX, check
// Where an answer is received; the largest answer taken is what fits with its overhead.
inline constexpr std::size_t kBaseReceiveArea = 200;
inline constexpr std::size_t kBaseMaxAnswer = kBaseReceiveArea - kBaseFrameOverhead;
// The length bytes cannot say more than 255 hundreds and 99.
inline constexpr std::size_t kBaseMaxFrameData = 255 * 100 + 99;

// The waits of a receive: the STX is taken within this many reads of one byte.
inline constexpr unsigned kBaseStxReads = 40;
inline constexpr std::uint32_t kBaseStxWaitMs = 50;
inline constexpr std::uint32_t kBaseByteWaitMs = 100;

// The whole frame; empty when the data is longer than the length bytes can say.
std::vector<std::uint8_t> BuildBaseFrame(std::span<const std::uint8_t> data);

// L from the two length bytes: the first times 100, plus the second's two decimal digits.
std::size_t BaseFrameLength(std::uint8_t hundreds, std::uint8_t bcd);

// Sends the frame of `data` in one LinkSend: 1 or 0.
int SendBaseFrame(TerminalLink& link, std::span<const std::uint8_t> data);

// Receives one frame and gives its data. 0; 28 when Stop came during any of its waits; 255 when
// no STX came within the first reads, a byte did not come, the length is more than the receive
// area holds (nothing past it is read), or the check byte is wrong. The ETX's value is not
// checked, only counted in the check byte.
ResultCode ReceiveBaseFrame(TerminalLink& link, JobContext& context,
                            std::vector<std::uint8_t>& data);

}  // namespace dorvanes
