/*
 * Unit tests for the byte helpers in formats/bytes.h: hex digits and hex text, packed BCD, decimal
 * strings held as text, big-endian 16- and 32-bit access, and thousands grouping. Each test runs a
 * table of cases through one helper and checks its return value and its output buffer. Several
 * output buffers are larger than needed and filled with a guard value, so a write past the
 * reported length changes a guard byte and fails the test. The round-trip tests feed one helper's
 * output to its inverse.
 */
#include "formats/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;

// HexCharToNibble maps '0'-'9', 'A'-'F' and 'a'-'f' to their values and every other char to 15.
// The table includes the neighbours just outside each range ('/', ':', '@', 'G', '`', 'g') so an
// off-by-one range check fails here.
TEST(HexCharToNibble, DigitsBothCasesAndNeighboursOfEachRange) {
    struct Case {
        char c;
        std::uint8_t value;
    };
    constexpr Case kCases[] = {
        {'0', 0},
        {'9', 9},
        {'A', 10},
        {'F', 15},
        {'a', 10},
        {'c', 12},
        {'f', 15},
        {'/', 15},
        {':', 15},
        {'@', 15},
        {'G', 15},
        {'`', 15},
        {'g', 15},
        {' ', 15},
        {'\0', 15},
        {'x', 15},
        {static_cast<char>(0xB0), 15},  // high-bit byte, signed char
    };
    for (const auto& t : kCases) {
        // int(t.c) prints the char code, because chars such as '\0' or 0xB0 do not print readably.
        EXPECT_EQ(HexCharToNibble(t.c), t.value) << "char code " << int(t.c);
    }
}

// HexToBytes writes ceil(n/2) bytes and returns that count. Odd-length text reads as if it had a
// leading '0': "A1F" gives 0x0A, 0x1F. A non-hex digit becomes 15, so "G0" gives 0xF0. Empty text
// writes nothing and returns 0.
TEST(HexToBytes, EvenOddInvalidAndEmpty) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    const Case kCases[] = {
        {"00600000", {0x00, 0x60, 0x00, 0x00}},
        {"A1F", {0x0A, 0x1F}},
        {"G0", {0xF0}},
        {"a1b2", {0xA1, 0xB2}},
        {"7", {0x07}},
        {"12345", {0x01, 0x23, 0x45}},
        {"", {}},
    };
    for (const auto& t : kCases) {
        SCOPED_TRACE(t.text);
        // Two bytes longer than the expected result and filled with 0xEE, so a write past the
        // returned count leaves a changed guard.
        Bytes out(t.bytes.size() + 2, 0xEE);
        EXPECT_EQ(HexToBytes(t.text, out), t.bytes.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + t.bytes.size()), t.bytes);
        EXPECT_EQ(out[t.bytes.size()], 0xEE);  // nothing beyond ceil(n/2) bytes
    }
}

// When the span is too short, only `room` bytes are written, but the return is still the full
// count the text needs. For example, "12345" into 2 bytes writes 0x01, 0x23 and returns (5 + 1) /
// 2 = 3.
TEST(HexToBytes, ShortOutputIsNotOverrun) {
    struct Case {
        const char* text;
        std::size_t room;
        Bytes written;
    };
    const Case kCases[] = {
        {"123456", 2, {0x12, 0x34}},
        {"12345", 2, {0x01, 0x23}},
        {"12345", 0, {}},
        {"1234", 0, {}},
    };
    for (const auto& t : kCases) {
        SCOPED_TRACE(testing::Message() << t.text << " room " << t.room);
        // The span covers only `room` bytes of a larger vector; the rest must stay untouched.
        Bytes storage(t.room + 4, 0xEE);
        const std::string_view text(t.text);
        // first(room) gives a span of exactly `room` bytes, so the function cannot see the guard
        // bytes that follow.
        EXPECT_EQ(HexToBytes(text, std::span(storage).first(t.room)), (text.size() + 1) / 2);
        EXPECT_EQ(Bytes(storage.begin(), storage.begin() + t.room), t.written);
        for (std::size_t i = t.room; i < storage.size(); ++i)
            EXPECT_EQ(storage[i], 0xEE);
    }
}

// BytesToHex(bytes, n) gives the first n uppercase hex digits. An odd n stops mid-byte ("12A" for
// 3), and an n beyond twice the byte count yields the whole text ("12AB" for 9). The one-argument
// form converts every byte.
TEST(BytesToHex, DigitCountsAndCase) {
    const Bytes bytes = {0x12, 0xAB};
    struct Case {
        std::size_t n;
        const char* text;
    };
    constexpr Case kCases[] = {{0, ""}, {1, "1"}, {3, "12A"}, {4, "12AB"}, {9, "12AB"}};
    for (const auto& t : kCases)
        EXPECT_EQ(BytesToHex(bytes, t.n), t.text) << "n=" << t.n;
    EXPECT_EQ(BytesToHex(Bytes{0x0F, 0xE0, 0xcd}), "0FE0CD");
    EXPECT_EQ(BytesToHex(Bytes{}), "");
}

// All 256 byte values become 512 characters, two per byte with leading zeros kept, and decode back
// to the same bytes.
TEST(HexText, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    const std::string text = BytesToHex(all);
    ASSERT_EQ(text.size(), 512u);
    Bytes back(256);
    EXPECT_EQ(HexToBytes(text, back), 256u);
    EXPECT_EQ(back, all);
}

// BinaryToBcd puts the tens digit in the high nibble and the units in the low one, so 59 becomes
// 0x59. The loop checks every value from 0 to 99 back through a one-byte BcdBytesToInt.
TEST(Bcd, BinaryToBcdAndBackForAllDecimalValues) {
    EXPECT_EQ(BinaryToBcd(0), 0x00);
    EXPECT_EQ(BinaryToBcd(9), 0x09);
    EXPECT_EQ(BinaryToBcd(10), 0x10);
    EXPECT_EQ(BinaryToBcd(59), 0x59);
    EXPECT_EQ(BinaryToBcd(99), 0x99);
    for (int v = 0; v < 100; ++v) {
        const std::uint8_t bcd = BinaryToBcd(static_cast<std::uint8_t>(v));
        EXPECT_EQ(BcdBytesToInt(std::span(&bcd, 1)), static_cast<std::uint64_t>(v));
    }
}

// BcdBytesToInt reads each nibble as one decimal digit, with the first byte most significant. An
// empty span gives 0. Nine 0x99 bytes give eighteen nines, which still fits in a uint64_t.
TEST(Bcd, BytesToInt) {
    struct Case {
        Bytes bcd;
        std::uint64_t value;
    };
    const Case kCases[] = {
        {{0x12, 0x34}, 1234},
        {{}, 0},
        {{0x00, 0x01}, 1},
        {{0x20, 0x24, 0x12, 0x31}, 20241231},
        {Bytes(9, 0x99), 999999999999999999ull},
    };
    for (const auto& t : kCases)
        EXPECT_EQ(BcdBytesToInt(t.bcd), t.value);
}

// BcdAdd adds addend into the equal-length target in place, carrying from low nibble to high and
// from the last byte towards the first. It returns the carry out of the first byte and leaves the
// wrapped sum. For example, 1234 + 8766 = 10000 gives 0x00 0x00 with carry 1, while a leading 0x00
// byte absorbs that carry as 0x01.
TEST(Bcd, AddCarriesBetweenNibblesAndBytes) {
    struct Case {
        Bytes target;
        Bytes addend;
        Bytes sum;
        int carry;
    };
    const Case kCases[] = {
        {{0x09}, {0x01}, {0x10}, 0},
        {{0x45}, {0x45}, {0x90}, 0},
        {{0x99}, {0x01}, {0x00}, 1},
        {{0x00, 0x99}, {0x00, 0x01}, {0x01, 0x00}, 0},
        {{0x12, 0x34}, {0x87, 0x66}, {0x00, 0x00}, 1},
        {{0x00, 0x12, 0x34}, {0x00, 0x87, 0x66}, {0x01, 0x00, 0x00}, 0},
        {{0x58, 0x18}, {0x41, 0x81}, {0x99, 0x99}, 0},
    };
    for (const auto& t : kCases) {
        SCOPED_TRACE(BytesToHex(t.target) + "+" + BytesToHex(t.addend));
        Bytes target = t.target;
        EXPECT_EQ(BcdAdd(target, t.addend), t.carry);
        EXPECT_EQ(target, t.sum);
    }
}

// DecimalStringAdd reads the first w characters as a decimal number, adds addend, returns 0 and
// replaces text with the sum without leading zeros. For example, "00012345" + "99" with w 8 gives
// "12444". A carry out of the top digit adds a digit beyond w.
TEST(DecimalStringAdd, SumsWithoutLeadingZeros) {
    struct Case {
        const char* text;
        const char* addend;
        std::uint8_t w;
        const char* result;
    };
    constexpr Case kCases[] = {
        {"0999", "1", 4, "1000"},
        {"0000", "1", 4, "1"},
        {"9999", "1", 4, "10000"},  // the carry becomes a fifth digit
        {"123", "1", 3, "124"},     // odd width
        {"199", "1", 3, "200"},
        {"00012345", "99", 8, "12444"},
        {"0500", "", 4, "500"},
        {"0000", "0", 4, "0"},        // a zero sum keeps one digit
        {"1234XYZ", "1", 4, "1235"},  // only the first w characters count
        {"999", "1", 4, "1000"},      // shorter text reads as left-padded with "0"
        {"", "5", 3, "5"},
        {"12", "0034", 4, "46"},
        {"99999999999999999999999999", "1", 26, "100000000000000000000000000"},
    };
    for (const auto& t : kCases) {
        SCOPED_TRACE(testing::Message() << t.text << " + " << t.addend << " w=" << int(t.w));
        std::string text = t.text;
        EXPECT_EQ(DecimalStringAdd(text, t.addend, t.w), 0);
        EXPECT_EQ(text, t.result);
    }
}

// Return value 1 means the add was refused and text was not touched. That happens for an addend
// longer than w ("12345" with w 4), for w 0, and for w 27 or more; w 26 is accepted in the test
// above.
TEST(DecimalStringAdd, RefusedAddsLeaveTextUnchanged) {
    struct Case {
        const char* addend;
        std::uint8_t w;
    };
    constexpr Case kCases[] = {{"12345", 4}, {"1", 0}, {"", 0}, {"1", 27}, {"1", 255}};
    for (const auto& t : kCases) {
        SCOPED_TRACE(testing::Message() << t.addend << " w=" << int(t.w));
        std::string text = "0123";
        EXPECT_EQ(DecimalStringAdd(text, t.addend, t.w), 1);
        EXPECT_EQ(text, "0123");
    }
}

// For each non-decimal text, both digit-like and non-digit addends are tried. Only the bounds are
// checked: the return is 0, the length is at most w + 1, and only uppercase hex digits appear.
TEST(DecimalStringAdd, NonDigitsStayWithinTheField) {
    // Non-decimal input has no defined sum; it must still stay in bounds and produce hex text.
    const char* const kTexts[] = {"12a4", "zzzz", "FFFF", "9 9-", "\xff\x80\x01"};
    for (const char* raw : kTexts) {
        for (const char* addend : {"1", "F", "9z"}) {
            std::string text = raw;
            EXPECT_EQ(DecimalStringAdd(text, addend, 4), 0);
            EXPECT_LE(text.size(), 5u);  // w digits plus the carry
            EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        }
    }
}

// WriteU32Be stores the most significant byte first. Writing at offset 1 of a six-byte array
// guarded by 0xEE on both sides proves exactly four bytes are touched.
TEST(ByteOrder, BigEndianReadsAndWrites) {
    struct Case {
        std::uint32_t value;
        std::array<std::uint8_t, 4> bytes;
    };
    constexpr Case kCases[] = {
        {0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {0x00000001, {0x00, 0x00, 0x00, 0x01}},
        {0x80000000, {0x80, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& t : kCases) {
        std::array<std::uint8_t, 6> out{};
        out.fill(0xEE);
        WriteU32Be(t.value, out.data() + 1);
        EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0xEE, t.bytes[0], t.bytes[1], t.bytes[2],
                                                    t.bytes[3], 0xEE}));
        EXPECT_EQ(ReadU32Be(t.bytes.data()), t.value);
    }

    std::array<std::uint8_t, 2> two{};
    WriteU16Be(0xBEEF, two.data());
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xBE, 0xEF}));
    EXPECT_EQ(ReadU16Be(two.data()), 0xBEEF);
    // A first byte with its high bit set must read as 0x8001, so the bytes are combined as
    // unsigned values without sign extension.
    const std::uint8_t high_bit[2] = {0x80, 0x01};
    EXPECT_EQ(ReadU16Be(high_bit), 0x8001);
}

// GroupThousands puts a comma before every group of three digits counted from the right. A length
// that is a multiple of three ("654321") gets no leading comma, and three or fewer digits come
// back unchanged.
TEST(GroupThousands, CommasCountedFromTheRight) {
    struct Case {
        const char* digits;
        const char* grouped;
    };
    constexpr Case kCases[] = {
        {"1234567", "1,234,567"},
        {"654321", "654,321"},
        {"123", "123"},
        {"", ""},
        {"1", "1"},
        {"12", "12"},
        {"1234", "1,234"},
        {"12345", "12,345"},
        {"1000000000", "1,000,000,000"},
    };
    for (const auto& t : kCases)
        EXPECT_EQ(GroupThousands(t.digits), t.grouped) << t.digits;
}

}  // namespace
}  // namespace dorvanes
