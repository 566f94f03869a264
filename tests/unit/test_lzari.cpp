/*
 * Tests an LZARI-style compressor whose stream is a four-byte big-endian byte count followed by
 * arithmetic-coded bits. Input flows through the fast encoder, which must match a plain reference
 * encoder byte for byte, and back through the library decoder and ReferenceDecode, which must both
 * return the input. ReferenceDecode also records each literal and match it decodes, so tests can
 * check which copy the encoder picked. Later tests cover the size bound, how the decoder refuses
 * truncated, oversized or garbage streams, and the magic-plus-length wrapper used for compressed
 * fonts.
 */
#include "formats/lzari.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formats/lzari_reference.h"

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromText(std::string_view s) {
    // Copies each character as one byte, so tests can state inputs as text.
    return Bytes(s.begin(), s.end());
}

Bytes Random(std::size_t n, std::uint32_t seed) {
    // A fixed seed makes every generated input the same on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Glyph bitmaps: 16x16 glyphs whose rows come from a small set of strokes, many rows blank.
Bytes FontLike(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // The 24 strokes are drawn once per seed; every non-blank row repeats one of them, which gives
    // the encoder many short exact matches.
    std::array<std::uint16_t, 24> strokes{};
    for (auto& s : strokes)
        s = static_cast<std::uint16_t>(rng());
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        // Residues 0, 1 and 2 of 10 make about 30% of rows blank; the second draw happens only for
        // a non-blank row.
        const std::uint16_t row = rng() % 10 < 3 ? 0 : strokes[rng() % strokes.size()];
        // Each row is stored high byte first.
        out.push_back(static_cast<std::uint8_t>(row >> 8));
        // An odd n ends with only the high byte of the last row, so the output is exactly n bytes.
        if (out.size() < n) out.push_back(static_cast<std::uint8_t>(row));
    }
    return out;
}

// Reads the big-endian count from the first four bytes; the caller must pass at least four bytes,
// because nothing here checks the size.
std::uint32_t HeaderOf(const Bytes& stream) {
    return (std::uint32_t{stream[0]} << 24) | (std::uint32_t{stream[1]} << 16) |
           (std::uint32_t{stream[2]} << 8) | stream[3];
}

// A second decoder, written plainly from the format description (linear symbol search, totals
// recomputed after every update, halving checked before each update). It shares no code with the
// library, so it catches an encoder whose model drifts from the format even where the library's
// own decoder would drift the same way; and it reports each literal and match it decodes.
struct Token {
    std::size_t offset;  // where the token's bytes start in the decoded data
    int length;          // 1 for a literal
    int distance;        // 0 for a literal
};

// Holds the decoded bytes and the tokens in stream order; each token's offset indexes into data.
struct Trace {
    Bytes data;
    std::vector<Token> tokens;
};

Trace ReferenceDecode(const Bytes& stream) {
    // The coder's interval is 17 bits wide: q4 is the full range 2^17, q2 is the midpoint, and q1
    // and q3 are the quarter points used for the straddle case.
    constexpr std::uint32_t q1 = 0x8000, q2 = 0x10000, q3 = 0x18000, q4 = 0x20000;
    constexpr int symbols = 314;
    // Position model, fixed for the whole stream: distance p+1 gets weight 10000/(p+201). For
    // example, p=0 gives 10000/201 = 49 and p=4095 gives 10000/4296 = 2, so near copies cost fewer
    // bits; pcum[4096] is 0 and pcum[0] is the total.
    std::vector<std::uint32_t> pcum(4097);
    for (int i = 4096; i >= 1; --i)
        pcum[i - 1] = pcum[i] + 10000 / (i + 200);

    // The 314 symbols are 256 literals plus match lengths 3 to 60 (ch - 253). Every symbol starts
    // at frequency 1, and freq[0] = 0 is a sentinel that stops the equal-frequency scan in update
    // at index 1.
    std::vector<std::uint32_t> freq(symbols + 1, 1), cum(symbols + 1);
    std::vector<int> symToChar(symbols + 1), charToSym(symbols);
    freq[0] = 0;
    for (int s = 1; s <= symbols; ++s) {
        symToChar[s] = s - 1;
        charToSym[s - 1] = s;
    }
    // After this runs, cum[i] is the sum of freq[i+1..symbols], so symbol s owns [cum[s],
    // cum[s-1]) and cum[0] is the total.
    auto recompute = [&] {
        cum[symbols] = 0;
        for (int i = symbols; i >= 1; --i)
            cum[i - 1] = cum[i] + freq[i];
    };
    recompute();
    auto update = [&](int s) {
        // Halving happens before the increment, once the total reaches 0x7FFF; (f+1)/2 keeps every
        // frequency at least 1, for example 3 becomes 2 and 1 stays 1.
        if (cum[0] >= 0x7FFF) {
            for (int i = 1; i <= symbols; ++i)
                freq[i] = (freq[i] + 1) / 2;
            recompute();
        }
        // Moves to the leftmost index with the same frequency and swaps characters so that
        // frequencies stay non-increasing. For example, with freq[1..3] = 5,4,4 and s=3, i stops
        // at 2, the characters of 2 and 3 swap, and freq[2] becomes 5.
        int i = s;
        while (freq[i] == freq[i - 1])
            --i;
        if (i < s) {
            std::swap(symToChar[i], symToChar[s]);
            charToSym[symToChar[i]] = i;
            charToSym[symToChar[s]] = s;
        }
        ++freq[i];
        recompute();
    };

    // Starts at bit 32, which skips the four-byte count.
    std::size_t bit = 32;
    // Reads bits most significant first; past the end it returns zeros, so this decoder never
    // fails on a short stream.
    auto getBit = [&]() -> std::uint32_t {
        const std::uint32_t b =
            bit / 8 < stream.size() ? (stream[bit / 8] >> (7 - bit % 8)) & 1 : 0;
        ++bit;
        return b;
    };
    std::uint32_t low = 0, high = q4, value = 0;
    // Loads the first 17 bits, one full interval width.
    for (int i = 0; i < 17; ++i)
        value = 2 * value + getBit();
    // Shrinks [low, high) to the symbol's share of the total, then doubles the interval while it
    // lies in the lower half, the upper half (shifted down by q2) or the middle quarters (shifted
    // by q1). Each doubling pulls in one more bit.
    auto narrow = [&](std::uint32_t upper, std::uint32_t lower, std::uint32_t total) {
        const std::uint32_t range = high - low;
        high = low + range * upper / total;
        low = low + range * lower / total;
        for (;;) {
            if (high <= q2) {
            } else if (low >= q2) {
                value -= q2, low -= q2, high -= q2;
            } else if (low >= q1 && high <= q3) {
                value -= q1, low -= q1, high -= q1;
            } else {
                break;
            }
            low *= 2, high *= 2;
            value = 2 * value + getBit();
        }
    };
    // Maps value back to a cumulative count in [0, total), with the same rounding the encoder's
    // narrowing implies.
    auto target = [&](std::uint32_t total) {
        return ((value - low + 1) * total - 1) / (high - low);
    };

    Trace t;
    // The window starts filled with spaces, and the first byte goes to 4036 = 4096 - 60, which is
    // why leading spaces can be coded as matches straight away.
    std::vector<std::uint8_t> window(4096, 0x20);
    int r = 4036;
    const std::uint32_t n = HeaderOf(stream);
    while (t.data.size() < n) {
        const std::uint32_t x = target(cum[0]);
        int s = 1;
        // Linear search for the first s whose lower bound cum[s] is at or below x; the cap keeps s
        // at 314 or below.
        while (s < symbols && cum[s] > x)
            ++s;
        narrow(cum[s - 1], cum[s], cum[0]);
        const int ch = symToChar[s];
        update(s);
        if (ch < 256) {
            t.tokens.push_back({t.data.size(), 1, 0});
            t.data.push_back(static_cast<std::uint8_t>(ch));
            window[r] = static_cast<std::uint8_t>(ch);
            r = (r + 1) % 4096;
            continue;
        }
        // A match symbol is followed by a position coded with the static pcum model; p becomes the
        // first index with pcum[p+1] <= px, and the distance is p+1, from 1 to 4096.
        const std::uint32_t px = target(pcum[0]);
        int p = 0;
        while (p < 4095 && pcum[p + 1] > px)
            ++p;
        narrow(pcum[p], pcum[p + 1], pcum[0]);
        const int length = ch - 253;
        t.tokens.push_back({t.data.size(), length, p + 1});
        // Copying goes byte by byte from the window, so a distance shorter than the length repeats
        // recent bytes; for example, distance 1 and length 5 repeat the last byte five times.
        const int from = (r - p - 1 + 4096) % 4096;
        for (int k = 0; k < length && t.data.size() < n; ++k) {
            const std::uint8_t c = window[(from + k) % 4096];
            t.data.push_back(c);
            window[r] = c;
            r = (r + 1) % 4096;
        }
    }
    return t;
}

// Returns the token that starts exactly at offset, or nullptr if the offset falls inside a match
// or past the data.
const Token* TokenAt(const Trace& t, std::size_t offset) {
    for (const auto& tok : t.tokens)
        if (tok.offset == offset) return &tok;
    return nullptr;
}

TEST(LzariEncode, KnownStreams) {
    struct Case {
        std::string input;
        Bytes expected;
    };
    // Each expected stream begins with the big-endian count: 3, 0x24 = 36 and 0.
    const Case cases[] = {
        {"abc", {0x00, 0x00, 0x00, 0x03, 0xB0, 0xA8, 0xC2, 0x00}},
        {"abcabcabcabcabcabc hello hello hello",
         {0x00, 0x00, 0x00, 0x24, 0xB0, 0xA8, 0xC1, 0xDD, 0x73, 0x18, 0xED, 0xAC, 0x0E, 0x7E, 0xB5,
          0x78, 0xEC, 0x80}},
        // Callers never send an empty input; it gets just the header and the finishing bits.
        {"", {0x00, 0x00, 0x00, 0x00, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes input = FromText(c.input);
        EXPECT_EQ(LzariEncode(input), c.expected);
        // The reference encoder from lzari_reference.h must produce the same bytes, which pins
        // both encoders to one output.
        EXPECT_EQ(LzariReferenceEncode(input), c.expected);
        auto decoded = LzariDecode(c.expected);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, input);
        EXPECT_EQ(ReferenceDecode(c.expected).data, input);
    }
}

TEST(LzariEncode, ReusedEncoderStartsAfreshAndAppends) {
    LzariEncoder encoder;
    // The leading 0xEE checks that Encode appends and leaves existing contents alone.
    Bytes out = {0xEE};
    // 5000 font-like bytes pass the 4096-byte window and update the model a lot, so any state left
    // over would change the second stream.
    const Bytes first = FontLike(5000, 3);
    const Bytes second = FromText("abc");
    const std::size_t n1 = encoder.Encode(first, out);
    const std::size_t n2 = encoder.Encode(second, out);
    const Bytes expectedFirst = LzariEncode(first);
    ASSERT_EQ(n1, expectedFirst.size());
    ASSERT_EQ(out.size(), 1 + n1 + n2);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(std::equal(expectedFirst.begin(), expectedFirst.end(), out.begin() + 1));
    // The second output must equal a fresh encoding of "abc", which shows that nothing from the
    // first call carries over.
    EXPECT_EQ(Bytes(out.begin() + 1 + static_cast<std::ptrdiff_t>(n1), out.end()),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0xB0, 0xA8, 0xC2, 0x00}));
}

// Pairs a test name with a generator, so large inputs are built only when their case runs.
struct Shape {
    const char* name;
    std::function<Bytes()> make;
};

// Makes gtest print the shape's name instead of dumping its bytes.
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class LzariRoundTrip : public testing::TestWithParam<Shape> {};

TEST_P(LzariRoundTrip, DecodesToTheInput) {
    const Bytes input = GetParam().make();
    const Bytes stream = LzariEncode(input);
    // A stream is at least the four-byte count plus one byte of coded bits.
    ASSERT_GE(stream.size(), 5u);
    // The fast encoder must give the plain one's bytes exactly; the decoders must agree too.
    EXPECT_TRUE(stream == LzariReferenceEncode(input));
    EXPECT_TRUE(LzariReferenceDecode(stream) == LzariDecode(stream));
    EXPECT_EQ(HeaderOf(stream), input.size());
    EXPECT_LE(stream.size(), LzariMaxEncodedSize(input.size()));
    auto decoded = LzariDecode(stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == input);
    // The plain decoder is slow; a few hundred KiB already halve the totals several times.
    if (input.size() <= 300000) {
        EXPECT_TRUE(ReferenceDecode(stream).data == input);
    }
}

// Picks characters of the 43-character phrase at (7i + i/43) mod 43. Because 7 and 43 share no
// factor, each block of 43 uses every character once, and i/43 shifts the next block; for example,
// i=0 gives 't' and i=1 gives 'c'.
Bytes Text(std::size_t n) {
    const std::string_view words = "the quick brown fox jumps over a lazy dog; ";
    Bytes out;
    for (std::size_t i = 0; out.size() < n; ++i)
        out.push_back(words[(i * 7 + i / 43) % 43]);
    return out;
}

// Sizes sit around the edges: 59, 60 and 61 around the longest match of 60, and 4095 to 4097
// around the window size; the large cases pass several halvings of the totals.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LzariRoundTrip,
    testing::Values(
        Shape{"OneByte", [] { return Bytes{0x41}; }}, Shape{"OneSpace", [] { return Bytes{0x20}; }},
        Shape{"TwoBytes",
              [] {
                  return Bytes{0x00, 0xFF};
              }},
        Shape{"Text59", [] { return Text(59); }}, Shape{"Text60", [] { return Text(60); }},
        Shape{"Text61", [] { return Text(61); }}, Shape{"Run59", [] { return Bytes(59, 0x7E); }},
        Shape{"Run61", [] { return Bytes(61, 0x7E); }},
        Shape{"SpacesThenText",
              [] {
                  // 300 spaces match the space-filled window, then text follows.
                  Bytes b(300, 0x20);
                  const Bytes t = Text(200);
                  b.insert(b.end(), t.begin(), t.end());
                  return b;
              }},
        Shape{"Font4095", [] { return FontLike(4095, 1); }},
        Shape{"Font4096", [] { return FontLike(4096, 1); }},
        Shape{"Font4097", [] { return FontLike(4097, 1); }},
        Shape{"Random4097", [] { return Random(4097, 2); }},
        Shape{"PeriodLongerThanWindow",
              [] {
                  // Repeats just out of reach, so nothing older than the window may be used.
                  const Bytes block = Random(4100, 9);
                  Bytes b = block;
                  b.insert(b.end(), block.begin(), block.end());
                  b.insert(b.end(), block.begin(), block.end());
                  return b;
              }},
        Shape{"LongZeroRun", [] { return Bytes(70000, 0x00); }},
        Shape{"RunsAndNoise",
              [] {
                  // Each round appends 0 to 199 copies of one byte, then one random byte.
                  std::mt19937 rng(4);
                  Bytes b;
                  while (b.size() < 50000) {
                      const std::uint8_t v = static_cast<std::uint8_t>(rng());
                      b.insert(b.end(), rng() % 200, v);
                      b.push_back(static_cast<std::uint8_t>(rng()));
                  }
                  return b;
              }},
        Shape{"AllByteValues",
              [] {
                  Bytes b;
                  // 40 rounds of 0 to 255 give 10240 bytes with period 256, so after the first
                  // round matches can run to 60.
                  for (int k = 0; k < 40; ++k)
                      for (int v = 0; v < 256; ++v)
                          b.push_back(static_cast<std::uint8_t>(v));
                  return b;
              }},
        Shape{"Random64KiB", [] { return Random(65536, 5); }},
        Shape{"Font256KiB", [] { return FontLike(262144, 6); }},
        Shape{"Mixed1MiB",
              [] {
                  // 700000 + 348576 = 1048576 bytes, more than 300000, so only the library decoder
                  // checks this case.
                  Bytes b = FontLike(700000, 7);
                  const Bytes r = Random(348576, 8);
                  b.insert(b.end(), r.begin(), r.end());
                  return b;
              }}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(LzariEncode, LeadingSpacesMatchTheWindowFill) {
    struct Case {
        std::size_t spaces;
        std::size_t maxStream;
    };
    // Window positions before the first byte are spaces; a run of them costs a match or two.
    for (const Case c : {Case{3, 7}, Case{60, 7}, Case{1000, 40}}) {
        SCOPED_TRACE(c.spaces);
        const Bytes input(c.spaces, 0x20);
        const Bytes stream = LzariEncode(input);
        EXPECT_LE(stream.size(), c.maxStream);
        const Trace t = ReferenceDecode(stream);
        EXPECT_EQ(t.data, input);
        ASSERT_FALSE(t.tokens.empty());
        // The first token must be one match covering the run, or 60 bytes when the run is longer,
        // since 60 is the longest match.
        EXPECT_EQ(t.tokens[0].length, static_cast<int>(std::min<std::size_t>(c.spaces, 60)));
        // No literal appears, because every byte can be copied from the spaces in the window or
        // from the run itself.
        EXPECT_TRUE(std::all_of(t.tokens.begin(), t.tokens.end(),
                                [](const Token& tok) { return tok.length > 1; }));
    }
    // The same run of another byte has nothing to match at first.
    const Trace other = ReferenceDecode(LzariEncode(Bytes(60, 0x21)));
    // 0x21 is not in the initial window, so the first token is a one-byte literal.
    EXPECT_EQ(other.tokens[0].length, 1);
}

// Bytes that occur once each, so nothing but the planted copies of `word` can match.
Bytes Unique(std::uint8_t first, int n) {
    // Byte values first, first+1 and so on; the cast wraps them modulo 256.
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(first + i));
    return b;
}

TEST(LzariEncode, EqualMatchesUseTheNearerPosition) {
    const Bytes word = Unique(0xF0, 6);
    auto append = [](Bytes& to, const Bytes& from) {
        to.insert(to.end(), from.begin(), from.end());
    };

    {
        // The older copy sits higher in the search tree and is met first; the newer one, met
        // next, matches just as long.
        Bytes in = Unique(0x40, 32);
        // Each copy of word is followed by a different byte, so no match can be longer than 6.
        const std::size_t far = in.size();
        append(in, word), in.push_back('1'), append(in, Unique(0x60, 32));
        const std::size_t near = in.size();
        append(in, word), in.push_back('2'), append(in, Unique(0x80, 32));
        const std::size_t at = in.size();
        append(in, word), in.push_back('3');

        const Trace t = ReferenceDecode(LzariEncode(in));
        ASSERT_EQ(t.data, in);
        const Token* tok = TokenAt(t, at);
        ASSERT_NE(tok, nullptr);
        EXPECT_EQ(tok->length, 6);
        // Both earlier copies match 6 bytes; the encoder has to pick the nearer one.
        EXPECT_EQ(tok->distance, static_cast<int>(at - near));
        EXPECT_NE(tok->distance, static_cast<int>(at - far));
    }
    {
        // A full-length match puts a newer copy in an older one's place, above a copy in between;
        // the nearer copy is met first and must win over the farther one met after it.
        const Bytes tail = Unique(0x40, 54);
        // word plus the 54-byte tail makes 60 bytes, so the copy at near matches in full.
        Bytes in = word;
        append(in, tail);
        const std::size_t between = in.size();
        append(in, word), in.push_back('1'), append(in, Unique(0x80, 16));
        const std::size_t near = in.size();
        append(in, word), append(in, tail), append(in, Unique(0xA0, 16));
        const std::size_t at = in.size();
        append(in, word), in.push_back('0');

        const Trace t = ReferenceDecode(LzariEncode(in));
        ASSERT_EQ(t.data, in);
        const Token* full = TokenAt(t, near);
        ASSERT_NE(full, nullptr);
        // One 60-byte match at near shows that the full-length case was reached.
        EXPECT_EQ(full->length, 60);
        const Token* tok = TokenAt(t, at);
        ASSERT_NE(tok, nullptr);
        EXPECT_EQ(tok->length, 6);
        EXPECT_EQ(tok->distance, static_cast<int>(at - near));
        EXPECT_NE(tok->distance, static_cast<int>(at - between));
    }
}

TEST(LzariMaxEncodedSize, HoldsForIncompressibleAndAdversarialInput) {
    // The bound for an empty input equals the 5-byte stream the encoder actually writes.
    EXPECT_EQ(LzariMaxEncodedSize(0), LzariEncode({}).size());
    // The bound saturates at the largest size_t value.
    EXPECT_EQ(LzariMaxEncodedSize(std::numeric_limits<std::size_t>::max()),
              std::numeric_limits<std::size_t>::max());

    struct Case {
        const char* name;
        Bytes input;
    };
    std::vector<Case> cases;
    // Sizes from 1 byte to 1 MiB, each seeded by its own size.
    for (std::size_t n : {1u, 2u, 3u, 17u, 255u, 8192u, 1u << 20})
        cases.push_back({"random", Random(n, static_cast<std::uint32_t>(n))});
    {
        // Every byte value in turn, shuffled each round: the flattest literal statistics.
        std::mt19937 rng(11);
        Bytes b;
        std::array<std::uint8_t, 256> order{};
        for (int i = 0; i < 256; ++i)
            order[i] = static_cast<std::uint8_t>(i);
        while (b.size() < 100000) {
            std::shuffle(order.begin(), order.end(), rng);
            b.insert(b.end(), order.begin(), order.end());
        }
        cases.push_back({"flat", b});
    }
    {
        // Long cheap runs drive the total up, so the rare bytes between them cost the most.
        Bytes b;
        // 600 zeros, then 4 bytes cycling through 1 to 255, until the input holds 200000 bytes.
        for (int i = 0; b.size() < 200000; ++i) {
            b.insert(b.end(), 600, 0x00);
            for (int k = 0; k < 4; ++k)
                b.push_back(static_cast<std::uint8_t>(1 + (i * 4 + k) % 255));
        }
        cases.push_back({"rare bytes between runs", b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.input.size());
        const Bytes stream = LzariEncode(c.input);
        EXPECT_LE(stream.size(), LzariMaxEncodedSize(c.input.size()));
        auto decoded = LzariDecode(stream);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == c.input);
    }
    // Data without repetitions grows only by the coder's overhead.
    const Bytes random = Random(1 << 20, 12);
    // Less than 1% growth on 1 MiB of random bytes.
    EXPECT_LT(LzariEncode(random).size(), random.size() + random.size() / 100);
}

TEST(LzariDecode, RefusesStreamsWithoutTheirBits) {
    // Fewer than four bytes cannot hold the count, so they are refused.
    for (std::size_t n = 0; n < 4; ++n)
        EXPECT_FALSE(LzariDecode(Bytes(n, 0x00)).has_value()) << n;
    // A count of 0 with no bits after it decodes to empty, even though the encoder writes one more
    // byte.
    EXPECT_EQ(LzariDecode(Bytes{0, 0, 0, 0}), Bytes{});

    const Bytes inputs[] = {FromText("abc"),  FromText("abcabcabcabcabcabc hello hello hello"),
                            Text(61),         FontLike(5000, 13),
                            Random(3000, 14), Bytes(400, 0x20)};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        const Bytes stream = LzariEncode(input);
        ASSERT_EQ(LzariDecode(stream), input);
        // Only the header left: the count is announced but no bits follow.
        EXPECT_FALSE(LzariDecode(Bytes(stream.begin(), stream.begin() + 4)).has_value());
        // A valid stream needs at most 15 zero bits past its end; two bytes fewer is always short.
        for (std::size_t cut : {std::size_t{2}, std::size_t{3}, (stream.size() - 4) / 2}) {
            // Skips any cut that would reach into the four-byte header.
            if (cut > stream.size() - 4) continue;
            const Bytes truncated(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(LzariDecode(truncated).has_value()) << "cut " << cut;
        }
    }
    // The slack is exact: "hello world" needs all 15 bits of it, while the last byte of
    // "hello glyph" holds one zero bit and padding, so without it 16 would be needed.
    const Bytes world = FromText("hello world");
    EXPECT_EQ(LzariDecode(LzariEncode(world)), world);
    Bytes glyph = LzariEncode(FromText("hello glyph"));
    ASSERT_EQ(LzariDecode(glyph), FromText("hello glyph"));
    // The last byte is zero only for this input; the check makes sure that removing it tests the
    // 16-bit case.
    ASSERT_EQ(glyph.back(), 0x00);
    glyph.pop_back();
    EXPECT_FALSE(LzariDecode(glyph).has_value());

    // A large count with a handful of bits runs out long before it is reached.
    Bytes big = {0x00, 0x10, 0x00, 0x00};
    const Bytes noise = Random(16, 15);
    big.insert(big.end(), noise.begin(), noise.end());
    EXPECT_FALSE(LzariDecode(big).has_value());
}

TEST(LzariDecode, RefusesACountAboveTheLimit) {
    const Bytes input = FontLike(1000, 16);
    const Bytes stream = LzariEncode(input);
    // The limit is inclusive: 999 refuses a 1000-byte count and 1000 accepts it.
    EXPECT_FALSE(LzariDecode(stream, 999).has_value());
    EXPECT_EQ(LzariDecode(stream, 1000), input);
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // A count of 0xFFFFFFFF is refused by the one-argument call.
    EXPECT_FALSE(LzariDecode(huge).has_value());
}

TEST(LzariDecode, RefusesAMatchPastTheAnnouncedCount) {
    Bytes stream = LzariEncode(Bytes(60, 0x20));
    // 60 spaces encode as one 60-byte match.
    ASSERT_EQ(ReferenceDecode(stream).tokens.at(0).length, 60);
    // With the count lowered to 59, the match runs past the count; the library refuses the stream,
    // unlike ReferenceDecode, which stops copying at the count.
    stream[3] = 59;
    EXPECT_FALSE(LzariDecode(stream).has_value());
    stream[3] = 60;
    EXPECT_EQ(LzariDecode(stream), Bytes(60, 0x20));
}

TEST(LzariDecode, GarbageEndsInOutputOfTheCountOrARefusal) {
    std::mt19937 rng(17);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        // Lengths from 4 to 303 bytes, so the four header bytes always exist.
        Bytes stream = Random(4 + rng() % 300, rng());
        const std::uint32_t count = rng() % 5000;
        // With the two high bytes cleared, the count is below 5000, and counts above 4096 must be
        // refused.
        stream[0] = 0, stream[1] = 0;
        stream[2] = static_cast<std::uint8_t>(count >> 8);
        stream[3] = static_cast<std::uint8_t>(count);
        auto decoded = LzariDecode(stream, 4096);
        if (!decoded) continue;
        ++accepted;
        // An accepted stream must give exactly the announced count, and never more than the limit.
        EXPECT_EQ(decoded->size(), count);
        EXPECT_LE(count, 4096u);
    }
    // Some garbage decodes: the format has no check, only the count and the bits.
    EXPECT_GT(accepted, 0);
}

TEST(CompressedFont, WrapsAndUnwraps) {
    const Bytes stream = LzariEncode(FromText("abc"));
    const Bytes wrapped = WrapCompressedFont(stream);
    // 16 magic bytes, a big-endian length of 8 for the inner stream, then the stream itself.
    const Bytes expected = {'K',  'O',  'V',  '-',  'C',  'O',  'M',  'P',  'R',  'E',
                            'S',  'S',  '-',  'F',  'O',  'N',  0x00, 0x00, 0x00, 0x08,
                            0x00, 0x00, 0x00, 0x03, 0xB0, 0xA8, 0xC2, 0x00};
    EXPECT_EQ(wrapped, expected);
    auto inner = UnwrapCompressedFont(wrapped);
    ASSERT_TRUE(inner.has_value());
    // The unwrapped part must be exactly the inner stream bytes.
    EXPECT_EQ(Bytes(inner->begin(), inner->end()), stream);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case refused[] = {
        {"empty", [](Bytes& b) { b.clear(); }},
        {"header only, short", [](Bytes& b) { b.resize(19); }},
        {"header without stream", [](Bytes& b) { b.resize(20); }},
        {"wrong magic", [](Bytes& b) { b[15] = 'X'; }},
        {"lower-case magic", [](Bytes& b) { b[0] = 'k'; }},
        {"length beyond buffer", [](Bytes& b) { b[19] = 0x09; }},
        {"length short of buffer", [](Bytes& b) { b[19] = 0x07; }},
        {"length in a high byte", [](Bytes& b) { b[16] = 0x01; }},
        {"trailing byte", [](Bytes& b) { b.push_back(0x00); }},
        {"stream without its header",
         [](Bytes& b) {
             // A 3-byte inner stream cannot hold the count, so unwrapping refuses it even though
             // the wrapper is well formed.
             b = WrapCompressedFont(Bytes{0, 0, 0});
         }},
    };
    for (const auto& c : refused) {
        Bytes damaged = wrapped;
        c.damage(damaged);
        EXPECT_FALSE(UnwrapCompressedFont(damaged).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace dorvanes
