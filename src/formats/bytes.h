// Hexadecimal text, packed BCD and big-endian helpers shared by every format and protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorvanes {

// '0'-'9' -> 0-9, 'A'-'F' and 'a'-'f' -> 10-15; any other character counts as 15.
std::uint8_t HexCharToNibble(char c);

// Converts all digits of `digits` into ceil(n/2) bytes of `out` (an odd count puts one digit,
// high nibble 0, in the first byte). Writes at most out.size() bytes; returns ceil(n/2).
std::size_t HexToBytes(std::string_view digits, std::span<std::uint8_t> out);

// n upper-case hexadecimal characters from `bytes`, high nibble first; an odd n ends with the
// high nibble of byte n/2. Digits beyond the bytes given are not produced.
std::string BytesToHex(std::span<const std::uint8_t> bytes, std::size_t n);
inline std::string BytesToHex(std::span<const std::uint8_t> bytes) {
    return BytesToHex(bytes, bytes.size() * 2);
}

// (v / 10) * 16 + v % 10, for v in 0-99.
std::uint8_t BinaryToBcd(std::uint8_t v);

// result = result * 100 + 10 * high + low for each byte in order.
std::uint64_t BcdBytesToInt(std::span<const std::uint8_t> bcd);

// Adds `addend` into `target` (same length) from the last byte to the first with decimal carry;
// returns the final carry (0 or 1). Only the common length is used if they differ.
int BcdAdd(std::span<std::uint8_t> target, std::span<const std::uint8_t> addend);

// Adds the decimal `addend` to the first w characters of `text`, replacing text with the sum
// without leading zeros. Returns 1 (text unchanged) when w is 0, w > 26, or the addend is longer
// than w characters; otherwise 0.
int DecimalStringAdd(std::string& text, std::string_view addend, std::uint8_t w);

std::uint32_t ReadU32Be(const std::uint8_t* p);
void WriteU32Be(std::uint32_t v, std::uint8_t* p);
// The four big-endian bytes of v, as a value.
std::array<std::uint8_t, 4> U32Be(std::uint32_t v);
std::uint16_t ReadU16Be(const std::uint8_t* p);
void WriteU16Be(std::uint16_t v, std::uint8_t* p);

// "1234567" -> "1,234,567": "," between groups of three digits counted from the right.
std::string GroupThousands(std::string_view digits);

}  // namespace dorvanes
