// Round-trips arbitrary bytes through the encoder, then feeds the same bytes to the decoder as a
// stream to check that it ends in a refusal or in exactly the count it announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/lzari.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorvanes;
    const std::span<const std::uint8_t> input(data, size);

    const std::vector<std::uint8_t> stream = LzariEncode(input);
    if (stream.size() > LzariMaxEncodedSize(size)) __builtin_trap();
    auto decoded = LzariDecode(stream, size);
    if (!decoded || decoded->size() != size ||
        !std::equal(decoded->begin(), decoded->end(), input.begin()))
        __builtin_trap();

    constexpr std::size_t kMaxOutput = 1 << 16;
    auto raw = LzariDecode(input, kMaxOutput);
    if (raw) {
        const std::size_t announced = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                                      (std::size_t{data[2]} << 8) | data[3];
        if (raw->size() != announced || announced > kMaxOutput) __builtin_trap();
    }
    return 0;
}
