// SHA-256 (FIPS 180-4): a digest of bytes given in one piece or in many.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dorvanes {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Takes the message piece by piece; Finish gives the digest of everything taken since it was
// made or last finished, and starts again.
class Sha256 {
  public:
    Sha256() { Reset(); }
    void Update(std::span<const std::uint8_t> bytes);
    Sha256Digest Finish();

  private:
    void Reset();
    void Compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = 0;      // bytes waiting in block_
    std::uint64_t length_ = 0;  // message bytes taken
};

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal characters, as sha256sum prints them.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace dorvanes
