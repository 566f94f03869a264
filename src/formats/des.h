// Single DES (FIPS 46-3) on one block, and over a buffer in ECB order with zero padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dorvanes {

enum class DesMode : std::uint8_t { Decrypt = 0, Encrypt = 1 };

using DesKey = std::array<std::uint8_t, 8>;

// Encrypts or decrypts one 8-byte block. in and out may be the same buffer.
void DesBlock(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* key, DesMode mode);

// Output length of DesBuffer for n input bytes: n rounded up to a multiple of 8 (8 for n = 0).
constexpr std::size_t DesBufferLength(std::size_t n) {
    return n == 0 ? 8 : ((n - 1) / 8) * 8 + 8;
}

// Applies DesBlock to every 8-byte block of in; a short last block is zero-padded first.
// out must hold DesBufferLength(in.size()) bytes; returns that length.
std::size_t DesBuffer(std::span<const std::uint8_t> in, std::uint8_t* out, const DesKey& key,
                      DesMode mode);

// Same, into a new vector of DesBufferLength(in.size()) bytes.
std::vector<std::uint8_t> DesBuffer(std::span<const std::uint8_t> in, const DesKey& key,
                                    DesMode mode);

}  // namespace dorvanes
