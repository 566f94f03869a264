// Bytes that no header check takes for an application or monitor image, the same for the same
// size and seed. Shared by the command-line and simulator tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvanes::test {

inline std::vector<std::uint8_t> Image(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

}  // namespace dorvanes::test
