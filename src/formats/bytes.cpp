/*
 * Converts between hexadecimal text, packed BCD and big-endian integers, and formats digit
 * strings. DecimalStringAdd chains the others: it left-pads both operands to w digits, packs them
 * with HexToBytes (decimal digits pack as BCD), adds them with BcdAdd, unpacks the sum with
 * BytesToHex and strips the leading zeros.
 */
#include "formats/bytes.h"

#include <algorithm>
#include <array>

namespace dorvanes {

std::uint8_t HexCharToNibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    // Because a stray character still yields a value, callers that need strict input must check
    // the characters before converting.
    return 15;
}

std::size_t HexToBytes(std::string_view digits, std::span<std::uint8_t> out) {
    const std::size_t count = (digits.size() + 1) / 2;
    std::size_t pos = 0;
    std::size_t written = 0;
    // An odd count puts the lone first digit in a byte of its own, so "ABC" becomes 0x0A, 0xBC,
    // and the loop then pairs the remaining digits; with no room at all the count is still
    // returned.
    if (digits.size() % 2 != 0) {
        if (out.empty()) return count;
        out[written++] = HexCharToNibble(digits[pos++]);
    }
    // Stops when out is full, so a short out receives only the leading bytes while the return
    // value still reports all ceil(n/2).
    for (; pos + 1 < digits.size() && written < out.size(); pos += 2) {
        out[written++] = static_cast<std::uint8_t>((HexCharToNibble(digits[pos]) << 4) |
                                                   HexCharToNibble(digits[pos + 1]));
    }
    return count;
}

std::string BytesToHex(std::span<const std::uint8_t> bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Clamped to two digits per byte: n = 5 over {0x12, 0x34} yields "1234", and n = 3 yields
    // "123".
    const std::size_t len = std::min(n, bytes.size() * 2);
    std::string text(len, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t b = bytes[i / 2];
        text[i] = kDigits[i % 2 == 0 ? b >> 4 : b & 0x0F];
    }
    return text;
}

std::uint8_t BinaryToBcd(std::uint8_t v) {
    // Example: 42 becomes 4 * 16 + 2 = 0x42.
    return static_cast<std::uint8_t>((v / 10) * 16 + v % 10);
}

std::uint64_t BcdBytesToInt(std::span<const std::uint8_t> bcd) {
    std::uint64_t result = 0;
    // Example: {0x12, 0x34} gives 12, then 12 * 100 + 34 = 1234.
    for (const std::uint8_t b : bcd)
        result = result * 100 + 10u * (b >> 4) + (b & 0x0F);
    return result;
}

int BcdAdd(std::span<std::uint8_t> target, std::span<const std::uint8_t> addend) {
    const std::size_t len = std::min(target.size(), addend.size());
    unsigned carry = 0;
    // Runs from the last byte, the least significant pair of digits, so the carry moves toward
    // byte 0; a carry out of byte 0 is returned, not stored.
    for (std::size_t i = len; i-- > 0;) {
        unsigned low = (target[i] & 0x0Fu) + (addend[i] & 0x0Fu) + carry;
        carry = low > 9 ? 1 : 0;
        if (carry) low -= 10;
        unsigned high = (target[i] >> 4) + (addend[i] >> 4) + carry;
        carry = high > 9 ? 1 : 0;
        if (carry) high -= 10;
        // Masking keeps non-decimal nibbles from spilling into the neighbouring digit.
        target[i] = static_cast<std::uint8_t>(((high & 0x0Fu) << 4) | (low & 0x0Fu));
    }
    return static_cast<int>(carry);
}

int DecimalStringAdd(std::string& text, std::string_view addend, std::uint8_t w) {
    constexpr std::size_t kMaxWidth = 26;
    if (w == 0 || w > kMaxWidth || addend.size() > w) return 1;
    // w is rounded up to an even digit count; w = 3 gives 4 digits in 2 bytes, plus the leading
    // carry byte, so packed is 3.
    const std::size_t even = (w + 1u) / 2 * 2;
    const std::size_t packed = even / 2 + 1;  // one leading byte takes the final carry

    // A text shorter than w is read as if zero-padded on the left, never past its end.
    std::array<char, kMaxWidth> sum_digits{};
    std::array<char, kMaxWidth> add_digits{};
    const std::size_t text_len = std::min<std::size_t>(text.size(), w);
    std::fill_n(sum_digits.begin(), w - text_len, '0');
    std::copy_n(text.begin(), text_len, sum_digits.begin() + (w - text_len));
    std::fill_n(add_digits.begin(), w - addend.size(), '0');
    std::copy(addend.begin(), addend.end(), add_digits.begin() + (w - addend.size()));

    std::array<std::uint8_t, kMaxWidth / 2 + 1> sum{};
    std::array<std::uint8_t, kMaxWidth / 2 + 1> add{};
    // Packing starts at byte 1 so that byte 0 stays zero for the carry. Example: text "999",
    // addend "1", w 3 pack to 00 09 99 and 00 00 01, which add to 00 10 00.
    HexToBytes({sum_digits.data(), w}, std::span(sum).subspan(1, packed - 1));
    HexToBytes({add_digits.data(), w}, std::span(add).subspan(1, packed - 1));
    BcdAdd(std::span(sum).first(packed), std::span(add).first(packed));

    // All packed bytes are unpacked, the carry byte included; the example above gives "001000",
    // which strips to "1000".
    const std::string digits = BytesToHex(std::span(sum).first(packed), even + 2);
    const std::size_t first = digits.find_first_not_of('0');
    // A zero sum keeps one "0" rather than emptying the field.
    text = first == std::string::npos ? std::string("0") : digits.substr(first);
    return 0;
}

std::uint32_t ReadU32Be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void WriteU32Be(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::array<std::uint8_t, 4> U32Be(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    WriteU32Be(v, b.data());
    return b;
}

std::uint16_t ReadU16Be(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteU16Be(std::uint16_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::string GroupThousands(std::string_view digits) {
    const std::size_t n = digits.size();
    std::string out;
    out.reserve(n + n / 3);
    // The leading group holds 1 to 3 digits, so groups count from the right: n = 7 gives a head of
    // 1 ("1,234,567"), n = 6 gives 3, and n = 0 gives an empty result.
    const std::size_t head = n % 3 == 0 ? std::min<std::size_t>(n, 3) : n % 3;
    out.append(digits.substr(0, head));
    for (std::size_t pos = head; pos < n; pos += 3) {
        out.push_back(',');
        out.append(digits.substr(pos, 3));
    }
    return out;
}

}  // namespace dorvanes
