// The text of a ".dwn" file holding `data` from `address`: S3 records of 32 bytes, then an S7
// terminator, as a linker writes them. Shared by the command-line, window and core tests and the
// boot benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace dorvanes::test {

inline std::string Dwn(std::uint32_t address, std::span<const std::uint8_t> data) {
    std::string text = "S00600004844521B\r\n";
    for (std::size_t at = 0; at < data.size(); at += 32) {
        const std::size_t n = std::min<std::size_t>(32, data.size() - at);
        const std::uint32_t a = address + static_cast<std::uint32_t>(at);
        std::vector<std::uint8_t> body{
            static_cast<std::uint8_t>(n + 5), static_cast<std::uint8_t>(a >> 24),
            static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
            static_cast<std::uint8_t>(a)};
        body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
        unsigned sum = 0;
        char hex[3];
        text += "S3";
        for (std::uint8_t b : body) {
            sum += b;
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        std::snprintf(hex, sizeof hex, "%02X", ~sum & 0xFFu);
        text += hex;
        text += "\r\n";
    }
    return text + "S70500000000FA\r\n";
}

}  // namespace dorvanes::test
