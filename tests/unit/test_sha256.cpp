#include "formats/sha256.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Independent reference: OpenSSL's SHA-256, never the product's.
std::string OpenSslSha256(const Bytes& bytes) {
    Sha256Digest digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return Sha256Hex(digest);
}

// The examples of FIPS 180-2 appendix B and the NIST example values.
TEST(Sha256, KnownAnswers) {
    struct Case {
        const char* label;
        Bytes message;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one block", Text("abc"),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks, 448 bits", Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         Text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklm"
              "nopqrlmnopqrsmnopqrstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", Bytes(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Sha256Hex(Sha256Of(c.message)), c.digest);
        // The same message a byte at a time, then in blocks of 1000 as a reader gives it.
        Sha256 bytewise;
        for (std::uint8_t b : c.message)
            bytewise.Update(std::span(&b, 1));
        EXPECT_EQ(Sha256Hex(bytewise.Finish()), c.digest);
        Sha256 pieces;
        for (std::size_t at = 0; at < c.message.size(); at += 1000)
            pieces.Update(std::span(c.message).subspan(
                at, std::min<std::size_t>(1000, c.message.size() - at)));
        EXPECT_EQ(Sha256Hex(pieces.Finish()), c.digest);
    }
}

// Every length around the padding's edges (55 bytes still fit the length in the last block, 56
// do not) and random ones, whole and in random pieces, empty pieces among them.
TEST(Sha256, AgreesWithOpenSslOnRandomMessages) {
    std::mt19937 rng(20260513);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (int i = 0; i < 200; ++i)
        lengths.push_back(std::uniform_int_distribution<std::size_t>(201, 20000)(rng));
    Sha256 reused;  // Finish starts it again, so one object serves every message
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        Bytes message(n);
        for (auto& b : message)
            b = static_cast<std::uint8_t>(rng());
        const std::string expected = OpenSslSha256(message);
        EXPECT_EQ(Sha256Hex(Sha256Of(message)), expected);

        std::size_t at = 0;
        while (at < n) {
            const std::size_t piece =
                std::min(n - at, std::uniform_int_distribution<std::size_t>(0, 150)(rng));
            reused.Update(std::span(message).subspan(at, piece));
            at += piece;
        }
        EXPECT_EQ(Sha256Hex(reused.Finish()), expected);
    }
}

}  // namespace
}  // namespace dorvanes
