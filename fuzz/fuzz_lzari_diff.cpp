// The fast LZARI encoder against the plain reference one, and the decoder against the plain
// reference decoder, byte for byte. The first input byte chooses how the rest is used: as the
// data itself, or as a small program that builds data full of what stresses the match trees
// (copies at every distance up to past the window, overlapping runs, long near-repeats that
// differ in one byte, matches against the initial spaces) and, repeated, enough symbols to make
// the model halve its counts. Every stream is then decoded by both decoders, and the raw input
// is fed to both decoders as a stream too; they must agree on refusal and on every byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/lzari.h"
#include "formats/lzari_reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxBuilt = 40 * 1024;
constexpr std::size_t kWindowReach = 4096 + 64;

// Reads the program in `code`, one operation per leading byte.
Bytes Build(std::span<const std::uint8_t> code) {
    Bytes out;
    std::size_t i = 0;
    auto next = [&]() -> std::uint8_t { return i < code.size() ? code[i++] : 0; };
    while (i < code.size() && out.size() < kMaxBuilt) {
        const std::uint8_t op = next();
        const std::size_t arg = op >> 3;
        switch (op & 7) {
            case 0:
            case 1:  // literals taken from the program
                for (std::size_t k = 0; k <= arg && i < code.size(); ++k)
                    out.push_back(next());
                break;
            case 2:
            case 3: {  // a copy, possibly overlapping itself, from up to past the window's reach
                const std::size_t lo = next();
                const std::size_t distance = 1 + ((lo | std::size_t{next()} << 8) % kWindowReach);
                const std::size_t length = 3 + arg * 2;
                for (std::size_t k = 0; k < length; ++k) {
                    // Before the first byte the window holds spaces.
                    out.push_back(out.size() >= distance ? out[out.size() - distance] : 0x20);
                }
                break;
            }
            case 4: {  // a run of one byte
                const std::uint8_t v = next();
                out.insert(out.end(), (arg + 1) * 4, v);
                break;
            }
            case 5: {  // a near-repeat of 60 to 91 bytes with one byte changed
                const std::size_t distance = 1 + next() % 250;
                const std::size_t length = 60 + arg;
                const std::size_t flip = next() % length;
                for (std::size_t k = 0; k < length; ++k) {
                    std::uint8_t c = out.size() >= distance ? out[out.size() - distance] : 0x20;
                    if (k == flip) c ^= 0x01;
                    out.push_back(c);
                }
                break;
            }
            case 6: {  // the whole data so far again, far enough to reach model halving
                const Bytes copy = out;
                for (std::size_t k = 0; k <= arg % 4 && out.size() < kMaxBuilt; ++k)
                    out.insert(out.end(), copy.begin(), copy.end());
                break;
            }
            default:  // a period of a few bytes, repeated
                for (std::size_t k = 0; k < (arg + 1) * 16; ++k)
                    out.push_back(static_cast<std::uint8_t>(k % (2 + arg % 5)));
                break;
        }
    }
    if (out.size() > kMaxBuilt) out.resize(kMaxBuilt);
    return out;
}

void SameDecoding(std::span<const std::uint8_t> stream, std::size_t maxOutput) {
    const std::optional<Bytes> fast = dorvanes::LzariDecode(stream, maxOutput);
    const std::optional<Bytes> plain = dorvanes::LzariReferenceDecode(stream, maxOutput);
    if (fast.has_value() != plain.has_value()) __builtin_trap();
    if (fast && *fast != *plain) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorvanes;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const Bytes input = (data[0] & 1) != 0 ? Build(rest) : Bytes(rest.begin(), rest.end());

    // Working areas used over and over, as the product does.
    static LzariEncoder fast;
    static LzariReferenceEncoder plain;
    Bytes fastStream = {0xA5};  // both append after what is there
    Bytes plainStream = {0xA5};
    const std::size_t fastSize = fast.Encode(input, fastStream);
    const std::size_t plainSize = plain.Encode(input, plainStream);
    if (fastSize != plainSize || fastStream != plainStream) __builtin_trap();

    const std::span<const std::uint8_t> stream = std::span(fastStream).subspan(1);
    const std::optional<Bytes> decoded = LzariDecode(stream, input.size());
    if (!decoded || *decoded != input) __builtin_trap();
    SameDecoding(stream, input.size());
    SameDecoding(rest, 1 << 16);
    return 0;
}
