/*
 * Checks DesBlock and DesBuffer from formats/des.h against published known-answer vectors and
 * against OpenSSL's ECB DES as an independent reference. FromU64 turns a 64-bit constant into an
 * 8-byte block, most significant byte first, so the table values read as written. Des wraps
 * DesBlock so it returns a fresh block, and OpenSslDes runs the same block through OpenSSL.
 * ReferenceBuffer rebuilds DesBuffer's expected output from OpenSSL block by block. The random
 * tests use fixed seeds, so a failure repeats on every run.
 */
#include "formats/des.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace dorvanes {
namespace {

using Block = std::array<std::uint8_t, 8>;

// Stores the low byte at index 7 and shifts right, so the most significant byte ends at index 0.
// For example, 0x0123456789ABCDEF becomes {0x01, 0x23, ..., 0xEF}.
Block FromU64(std::uint64_t v) {
    Block b{};
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return b;
}

// DesBlock takes input, output and key pointers plus a mode, and works on one 8-byte block.
Block Des(const Block& in, const Block& key, DesMode mode) {
    Block out{};
    DesBlock(in.data(), out.data(), key.data(), mode);
    return out;
}

// Independent reference: OpenSSL's DES, never the product's.
Block OpenSslDes(const Block& in, const Block& key, DesMode mode) {
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    DES_key_schedule schedule;
    // DES_set_key_unchecked builds the schedule without checking parity or weak keys, so random
    // keys with any parity bits are accepted, as they are by DesBlock.
    DES_set_key_unchecked(&k, &schedule);
    DES_cblock src;
    DES_cblock dst;
    std::memcpy(src, in.data(), 8);
    DES_ecb_encrypt(&src, &dst, &schedule, mode == DesMode::Encrypt ? DES_ENCRYPT : DES_DECRYPT);
    Block out{};
    std::memcpy(out.data(), dst, 8);
    return out;
}

// Each field is a whole 8-byte block written as one 64-bit number and converted with FromU64.
struct KnownAnswer {
    std::uint64_t key;
    std::uint64_t plain;
    std::uint64_t cipher;
};

// Published known answers: the classic worked example, FIPS 81's "Now is t", a weak-looking
// key that maps to zero, and entries of the NBS variable-plaintext and variable-key tables.
constexpr KnownAnswer kKnownAnswers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
    {0x0101010101010101, 0x2000000000000000, 0x2E8653104F3834EA},
    {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
    {0x2001010101010101, 0x0000000000000000, 0x7AD16FFB79C45926},
};

// Every vector is checked both ways: plain encrypts to cipher, and cipher decrypts to plain under
// the same key.
TEST(DesBlock, KnownAnswersInBothModes) {
    for (const auto& t : kKnownAnswers) {
        SCOPED_TRACE(testing::Message() << std::hex << "key " << t.key << " plain " << t.plain);
        const Block key = FromU64(t.key);
        EXPECT_EQ(Des(FromU64(t.plain), key, DesMode::Encrypt), FromU64(t.cipher));
        EXPECT_EQ(Des(FromU64(t.cipher), key, DesMode::Decrypt), FromU64(t.plain));
    }
}

// Uses 4000 random key and block pairs, alternating between encrypt and decrypt. Each output must
// equal OpenSSL's and return to the input under the opposite mode. ASSERT stops at the first
// mismatch instead of reporting thousands.
TEST(DesBlock, AgreesWithOpenSslOnRandomBlocksAndDecryptInverts) {
    std::mt19937_64 rng(0x5EED);
    for (int i = 0; i < 4000; ++i) {
        const Block key = FromU64(rng());
        const Block in = FromU64(rng());
        const DesMode mode = (i % 2 == 0) ? DesMode::Encrypt : DesMode::Decrypt;
        const Block out = Des(in, key, mode);
        ASSERT_EQ(out, OpenSslDes(in, key, mode)) << "iteration " << i;
        const DesMode inverse = mode == DesMode::Encrypt ? DesMode::Decrypt : DesMode::Encrypt;
        ASSERT_EQ(Des(out, key, inverse), in) << "iteration " << i;
    }
}

// Bit 0x01 of each key byte is a DES parity bit that the key schedule drops, so flipping it must
// leave the ciphertext unchanged. Bit 0x02 is a real key bit, so flipping it must change the
// ciphertext.
TEST(DesBlock, ParityBitsAreIgnoredButOtherKeyBitsCount) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
        const Block key = FromU64(rng());
        const Block in = FromU64(rng());
        const Block expected = Des(in, key, DesMode::Encrypt);
        for (int byte = 0; byte < 8; ++byte) {
            Block parity_flipped = key;
            parity_flipped[byte] ^= 0x01;
            EXPECT_EQ(Des(in, parity_flipped, DesMode::Encrypt), expected);
            Block key_bit_flipped = key;
            key_bit_flipped[byte] ^= 0x02;
            EXPECT_NE(Des(in, key_bit_flipped, DesMode::Encrypt), expected);
        }
    }
}

// Input and output are the same buffer, and the test expects the correct cipher and plain text
// even though the pointers alias.
TEST(DesBlock, InPlaceWorks) {
    const Block key = FromU64(0x133457799BBCDFF1);
    Block buf = FromU64(0x0123456789ABCDEF);
    DesBlock(buf.data(), buf.data(), key.data(), DesMode::Encrypt);
    EXPECT_EQ(buf, FromU64(0x85E813540F0AB405));
    DesBlock(buf.data(), buf.data(), key.data(), DesMode::Decrypt);
    EXPECT_EQ(buf, FromU64(0x0123456789ABCDEF));
}

// Reference for DesBuffer: zero-pad to the output length, then OpenSSL block by block.
std::vector<std::uint8_t> ReferenceBuffer(const std::vector<std::uint8_t>& in, const DesKey& key,
                                          DesMode mode) {
    // Pads a copy with zeros to DesBufferLength, then runs each 8-byte piece through OpenSSL on
    // its own, with no chaining between blocks.
    std::vector<std::uint8_t> padded(in);
    padded.resize(DesBufferLength(in.size()), 0);
    std::vector<std::uint8_t> out(padded.size());
    for (std::size_t pos = 0; pos < padded.size(); pos += 8) {
        Block b{};
        std::memcpy(b.data(), padded.data() + pos, 8);
        const Block r = OpenSslDes(b, key, mode);
        std::memcpy(out.data() + pos, r.data(), 8);
    }
    return out;
}

// DesBufferLength rounds up to a multiple of 8 with a minimum of 8: 0 gives 8, 9 gives 16, and 40
// stays 40. Both DesBuffer forms are checked in both modes: the pointer form must write and report
// exactly that length, and the vector form must return the same bytes.
TEST(DesBuffer, LengthsAndZeroPaddedTail) {
    const DesKey key = {'Q', 'M', 'W', 'Z', 'K', 'T', 'R', 'V'};
    struct Case {
        std::size_t n;
        std::size_t out_len;
    };
    constexpr Case kCases[] = {{0, 8},   {1, 8},   {7, 8},   {8, 8},   {9, 16},
                               {10, 16}, {15, 16}, {16, 16}, {17, 24}, {40, 40}};
    constexpr std::uint8_t kGuard = 0xA5;
    for (const auto& c : kCases) {
        for (const DesMode mode : {DesMode::Encrypt, DesMode::Decrypt}) {
            SCOPED_TRACE(testing::Message() << "n=" << c.n << " mode=" << int(mode));
            std::vector<std::uint8_t> in(c.n);
            for (std::size_t i = 0; i < c.n; ++i)
                in[i] = static_cast<std::uint8_t>(0x31 + i);
            ASSERT_EQ(DesBufferLength(c.n), c.out_len);

            // Guard bytes after the output catch a write past the reported length.
            std::vector<std::uint8_t> out(c.out_len + 8, kGuard);
            EXPECT_EQ(DesBuffer(in, out.data(), key, mode), c.out_len);
            const std::vector<std::uint8_t> reference = ReferenceBuffer(in, key, mode);
            // The reference is out_len long, so std::equal compares only the reported output and
            // leaves the guard bytes to the loop below.
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), out.begin()));
            for (std::size_t i = c.out_len; i < out.size(); ++i)
                EXPECT_EQ(out[i], kGuard);

            EXPECT_EQ(DesBuffer(in, key, mode), reference);
        }
    }
}

// Ten bytes encrypt to two blocks. The second block decrypts to 9, 10 and six zeros, which shows
// the zero padding is encrypted with the data. Decrypting the whole buffer keeps those six zeros,
// because the padding is not removed.
TEST(DesBuffer, TenBytesRoundTripWithTrailingZeros) {
    const DesKey key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const std::vector<std::uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint8_t> enc = DesBuffer(in, key, DesMode::Encrypt);
    ASSERT_EQ(enc.size(), 16u);

    Block second{};
    std::memcpy(second.data(), enc.data() + 8, 8);
    EXPECT_EQ(Des(second, key, DesMode::Decrypt), (Block{9, 10, 0, 0, 0, 0, 0, 0}));

    const std::vector<std::uint8_t> dec = DesBuffer(enc, key, DesMode::Decrypt);
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dec, expected);
}

}  // namespace
}  // namespace dorvanes
