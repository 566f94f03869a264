// LZARI: LZSS over a 4096-byte window with adaptive arithmetic coding of the symbols.
// Every constant is part of the format, because the terminal must decode what we send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace dorvanes {

// Output bound for an input of n bytes: header plus worst-case coder growth.
std::size_t LzariMaxEncodedSize(std::size_t n);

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
