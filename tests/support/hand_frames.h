// Frames built byte by byte, without the tool's BuildFrame, for the tests that speak to the
// virtual terminal's monitor and loaders by hand: STX, command, 16-bit big-endian length, data,
// XOR of all but the STX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace dorvanes::test {

inline std::vector<std::uint8_t> MakeFrame(std::uint8_t command,
                                           const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> f{0x02, command, static_cast<std::uint8_t>(data.size() >> 8),
                                static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < f.size(); ++i)
        check ^= f[i];
    f.push_back(check);
    return f;
}

// The parts one after the other.
inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace dorvanes::test
