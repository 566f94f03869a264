// LZARI: LZSS over a 4096-byte window with adaptive arithmetic coding of the symbols.
// Every constant is part of the format, because the terminal must decode what we send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace dorvanes {

// The stream's header: the uncompressed length, 4 bytes big-endian.
inline constexpr std::size_t kLzariHeaderSize = 4;

// Output bound for an input of n bytes: header plus worst-case coder growth.
constexpr std::size_t LzariMaxEncodedSize(std::size_t n) {
    // Every symbol codes at least one byte and narrows the coder's range by less than 2^16
    // (a match with its position: under 2^31 for 3 or more bytes), so fewer than 16 bits per
    // input byte, plus two finishing bits rounded up to a byte, plus the header.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (n > (kMax - kLzariHeaderSize - 1) / 2) return kMax;
    return kLzariHeaderSize + 2 * n + 1;
}

// The encoder's working area (window, trees, model). Reset at every call; one call at a time.
class LzariEncoder {
  public:
    LzariEncoder();
    ~LzariEncoder();
    LzariEncoder(const LzariEncoder&) = delete;
    LzariEncoder& operator=(const LzariEncoder&) = delete;

    // Appends the compressed stream (4-byte big-endian length, then the coded bits) to `out`;
    // returns the number of bytes appended.
    std::size_t Encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot encode with a temporary working area.
std::vector<std::uint8_t> LzariEncode(std::span<const std::uint8_t> in);

// Decodes a compressed stream as the terminal does. Refuses (nullopt) a stream shorter than its
// header, one announcing more than maxOutput bytes, or one that runs out of coded bits.
std::optional<std::vector<std::uint8_t>> LzariDecode(std::span<const std::uint8_t> stream,
                                                     std::size_t maxOutput = 16u << 20);

// "KOV-COMPRESS-FON", the stream's length (big-endian, 4 bytes), then the stream.
inline constexpr char kCompressedFontMagic[] = "KOV-COMPRESS-FON";
inline constexpr std::size_t kCompressedFontHeaderSize = 20;
std::vector<std::uint8_t> WrapCompressedFont(std::span<const std::uint8_t> stream);
// The stream inside a wrapped font library, or nullopt when the header does not fit.
std::optional<std::span<const std::uint8_t>> UnwrapCompressedFont(
    std::span<const std::uint8_t> wrapped);

}  // namespace dorvanes
