// The plain LZARI encoder and decoder: one tree walk per position, byte-at-a-time bit output.
// Nothing in the product calls them; they are the yardstick the fast coder in lzari.cpp is
// compared with, byte for byte, by the tests, the differential fuzz target and the benchmark.
#include "formats/lzari_reference.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace dorvanes {
namespace {

constexpr int kWindow = 4096;                            // N: ring buffer size
constexpr int kLookahead = 60;                           // F: longest match
constexpr int kThreshold = 2;                            // matches this short are literals
constexpr int kSymbols = 256 - kThreshold + kLookahead;  // 314: literals, then lengths 3-60
constexpr int kNil = kWindow;                            // "no node" in the match trees
constexpr int kStart = kWindow - kLookahead;             // r = 4036 at the start
constexpr std::uint8_t kWindowFill = 0x20;
constexpr std::size_t kHeaderSize = kLzariHeaderSize;

constexpr std::uint32_t kQ1 = 0x8000;
constexpr std::uint32_t kQ2 = 0x10000;
constexpr std::uint32_t kQ3 = 0x18000;
constexpr std::uint32_t kQ4 = 0x20000;
constexpr std::uint32_t kMaxCum = kQ1 - 1;  // halve every frequency once the total reaches it

// The decoder's value register holds 17 bits; the encoder flushes only two of them past its
// last real bit, so a valid stream never needs more than 15 zero bits read past its end.
constexpr std::uint32_t kMaxBitsPastEnd = 15;

// Fixed distance model: nearer positions are likelier.
constexpr std::array<std::uint32_t, kWindow + 1> MakePositionCum() {
    std::array<std::uint32_t, kWindow + 1> cum{};
    cum[kWindow] = 0;
    for (int i = kWindow; i >= 1; --i)
        cum[i - 1] = cum[i] + 10000u / (i + 200u);
    return cum;
}
constexpr auto kPositionCum = MakePositionCum();
static_assert(kPositionCum[0] == 28568);

// Adaptive symbol model shared by both directions, so they cannot drift apart.
// Totals stay below 0x8000, so 16-bit counts suffice and the cumulative update vectorises wider.
struct Model {
    std::array<std::uint16_t, kSymbols + 1> freq;
    std::array<std::uint16_t, kSymbols + 1> cum;
    std::array<std::uint16_t, kSymbols + 1> symToChar;
    std::array<std::uint16_t, kSymbols> charToSym;

    void Reset() {
        cum[kSymbols] = 0;
        for (int sym = kSymbols; sym >= 1; --sym) {
            charToSym[sym - 1] = static_cast<std::uint16_t>(sym);
            symToChar[sym] = static_cast<std::uint16_t>(sym - 1);
            freq[sym] = 1;
            cum[sym - 1] = static_cast<std::uint16_t>(cum[sym] + 1);
        }
        freq[0] = 0;
    }

    void Update(int sym) {
        if (cum[0] >= kMaxCum) {
            std::uint16_t c = 0;
            for (int i = kSymbols; i > 0; --i) {
                cum[i] = c;
                freq[i] = static_cast<std::uint16_t>((freq[i] + 1) >> 1);
                c = static_cast<std::uint16_t>(c + freq[i]);
            }
            cum[0] = c;
        }
        // Counts never rise with the symbol number (every update keeps that), so the first
        // symbol sharing sym's count is found by bisection rather than by walking down to it.
        int i = 1;
        for (int hi = sym; i < hi;) {
            const int mid = (i + hi) / 2;
            if (freq[mid] == freq[sym]) {
                hi = mid;
            } else {
                i = mid + 1;
            }
        }
        if (i < sym) {
            const std::uint16_t chI = symToChar[i];
            const std::uint16_t chSym = symToChar[sym];
            symToChar[i] = chSym;
            symToChar[sym] = chI;
            charToSym[chI] = static_cast<std::uint16_t>(sym);
            charToSym[chSym] = static_cast<std::uint16_t>(i);
        }
        ++freq[i];
        for (int k = 0; k < i; ++k)
            ++cum[k];
    }
};

// How many leading bytes two keys share (at most F); their first bytes are already known equal.
// Whole words are compared while they fit, which matters on long shared prefixes.
int KeyMatch(const std::uint8_t* a, const std::uint8_t* b) {
    int i = 1;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= kLookahead; i += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return i + std::countr_zero(x ^ y) / 8;
        }
    }
    while (i < kLookahead && a[i] == b[i])
        ++i;
    return i;
}

std::uint32_t ReadBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void AppendBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

struct LzariReferenceEncoder::State {
    // The window plus a mirror of its first F-1 bytes, so keys never wrap.
    std::array<std::uint8_t, kWindow + kLookahead - 1> text;
    // Binary trees of window positions, one per first byte; roots are kWindow + 1 + byte.
    std::array<int, kWindow + 257> lson;
    std::array<int, kWindow + 257> rson;
    std::array<int, kWindow + 257> dad;
    int matchPosition = 0;
    int matchLength = 0;

    Model model;
    std::uint32_t low = 0;
    std::uint32_t high = kQ4;
    std::uint32_t pending = 0;
    std::uint32_t bitBuffer = 0;
    int bitCount = 0;
    std::vector<std::uint8_t>* out = nullptr;

    void Reset(std::vector<std::uint8_t>& sink) {
        std::fill(text.begin(), text.begin() + kStart, kWindowFill);
        std::fill(text.begin() + kStart, text.end(), std::uint8_t{0});
        std::fill(rson.begin() + kWindow + 1, rson.end(), kNil);
        std::fill(dad.begin(), dad.begin() + kWindow, kNil);
        matchPosition = 0;
        matchLength = 0;
        model.Reset();
        low = 0;
        high = kQ4;
        pending = 0;
        bitBuffer = 0;
        bitCount = 0;
        out = &sink;
    }

    void PutBit(std::uint32_t bit) {
        bitBuffer = (bitBuffer << 1) | bit;
        if (++bitCount == 8) {
            out->push_back(static_cast<std::uint8_t>(bitBuffer));
            bitBuffer = 0;
            bitCount = 0;
        }
    }

    void Output(std::uint32_t bit) {
        PutBit(bit);
        for (; pending > 0; --pending)
            PutBit(bit ^ 1u);
    }

    void Renormalise() {
        for (;;) {
            if (high <= kQ2) {
                Output(0);
            } else if (low >= kQ2) {
                Output(1);
                low -= kQ2;
                high -= kQ2;
            } else if (low >= kQ1 && high <= kQ3) {
                ++pending;
                low -= kQ1;
                high -= kQ1;
            } else {
                break;
            }
            low += low;
            high += high;
        }
    }

    void EncodeChar(int ch) {
        const int sym = static_cast<int>(model.charToSym[ch]);
        const std::uint32_t range = high - low;
        high = low + range * model.cum[sym - 1] / model.cum[0];
        low += range * model.cum[sym] / model.cum[0];
        Renormalise();
        model.Update(sym);
    }

    void EncodePosition(int position) {
        const std::uint32_t range = high - low;
        high = low + range * kPositionCum[position] / kPositionCum[0];
        low += range * kPositionCum[position + 1] / kPositionCum[0];
        Renormalise();
    }

    void Finish() {
        ++pending;
        Output(low < kQ1 ? 0 : 1);
        // Seven zero bits complete the last byte; on their own they never make one.
        for (int i = 0; i < 7; ++i) {
            PutBit(0);
        }
    }

    void InsertNode(int r) {
        const std::uint8_t* key = &text[r];
        int cmp = 1;
        int p = kWindow + 1 + key[0];
        rson[r] = lson[r] = kNil;
        matchLength = 0;
        for (;;) {
            if (cmp >= 0) {
                if (rson[p] == kNil) {
                    rson[p] = r;
                    dad[r] = p;
                    return;
                }
                p = rson[p];
            } else {
                if (lson[p] == kNil) {
                    lson[p] = r;
                    dad[r] = p;
                    return;
                }
                p = lson[p];
            }
            const std::uint8_t* other = &text[p];
            const int i = KeyMatch(key, other);
            cmp = i < kLookahead ? int{key[i]} - int{other[i]} : 0;
            if (i > kThreshold) {
                const int distance = (r - p) & (kWindow - 1);
                if (i > matchLength) {
                    matchPosition = distance;
                    matchLength = i;
                    if (i >= kLookahead) break;
                } else if (i == matchLength && distance < matchPosition) {
                    matchPosition = distance;
                }
            }
        }
        // A full-length match: r takes p's place and p leaves the tree.
        dad[r] = dad[p];
        lson[r] = lson[p];
        rson[r] = rson[p];
        dad[lson[p]] = r;
        dad[rson[p]] = r;
        if (rson[dad[p]] == p) {
            rson[dad[p]] = r;
        } else {
            lson[dad[p]] = r;
        }
        dad[p] = kNil;
    }

    void DeleteNode(int p) {
        if (dad[p] == kNil) return;
        int q;
        if (rson[p] == kNil) {
            q = lson[p];
        } else if (lson[p] == kNil) {
            q = rson[p];
        } else {
            q = lson[p];
            if (rson[q] != kNil) {
                do {
                    q = rson[q];
                } while (rson[q] != kNil);
                rson[dad[q]] = lson[q];
                dad[lson[q]] = dad[q];
                lson[q] = lson[p];
                dad[lson[p]] = q;
            }
            rson[q] = rson[p];
            dad[rson[p]] = q;
        }
        dad[q] = dad[p];
        if (rson[dad[p]] == p) {
            rson[dad[p]] = q;
        } else {
            lson[dad[p]] = q;
        }
        dad[p] = kNil;
    }

    void Encode(std::span<const std::uint8_t> in) {
        std::size_t next = 0;
        int len = 0;
        for (; len < kLookahead && next < in.size(); ++len)
            text[kStart + len] = in[next++];
        int s = 0;
        int r = kStart;
        for (int i = 1; i <= kLookahead; ++i)
            InsertNode(r - i);
        InsertNode(r);
        while (len > 0) {
            if (matchLength > len) matchLength = len;
            if (matchLength <= kThreshold) {
                matchLength = 1;
                EncodeChar(text[r]);
            } else {
                EncodeChar(255 - kThreshold + matchLength);
                EncodePosition(matchPosition - 1);
            }
            const int consumed = matchLength;
            int i = 0;
            for (; i < consumed && next < in.size(); ++i) {
                DeleteNode(s);
                const std::uint8_t c = in[next++];
                text[s] = c;
                if (s < kLookahead - 1) text[s + kWindow] = c;
                s = (s + 1) & (kWindow - 1);
                r = (r + 1) & (kWindow - 1);
                InsertNode(r);
            }
            for (; i < consumed; ++i) {
                DeleteNode(s);
                s = (s + 1) & (kWindow - 1);
                r = (r + 1) & (kWindow - 1);
                if (--len > 0) InsertNode(r);
            }
        }
        Finish();
    }
};

LzariReferenceEncoder::LzariReferenceEncoder() : state_(std::make_unique<State>()) {}
LzariReferenceEncoder::~LzariReferenceEncoder() = default;

std::size_t LzariReferenceEncoder::Encode(std::span<const std::uint8_t> in,
                                          std::vector<std::uint8_t>& out) {
    // The header cannot announce more; nothing is written rather than a stream that lies.
    if (in.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t before = out.size();
    AppendBe32(out, static_cast<std::uint32_t>(in.size()));
    // An empty input still gets the finishing bits: 00 00 00 00 40.
    state_->Reset(out);
    state_->Encode(in);
    state_->out = nullptr;
    return out.size() - before;
}

std::vector<std::uint8_t> LzariReferenceEncode(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> out;
    LzariReferenceEncoder encoder;
    encoder.Encode(in, out);
    return out;
}

namespace {

class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> bits) : bits_(bits) {
        model_.Reset();
        window_.fill(kWindowFill);
    }

    bool Run(std::uint32_t length, std::vector<std::uint8_t>& out) {
        if (length == 0) return true;
        for (int i = 0; i < 17; ++i)
            value_ = 2 * value_ + GetBit();
        int r = kStart;
        std::uint32_t count = 0;
        while (count < length) {
            const int ch = DecodeChar();
            if (pastEnd_ > kMaxBitsPastEnd) return false;
            if (ch < 256) {
                out.push_back(static_cast<std::uint8_t>(ch));
                window_[r] = static_cast<std::uint8_t>(ch);
                r = (r + 1) & (kWindow - 1);
                ++count;
                continue;
            }
            const std::uint32_t matchLength = static_cast<std::uint32_t>(ch - 255 + kThreshold);
            const int position = DecodePosition();
            if (pastEnd_ > kMaxBitsPastEnd) return false;
            // The encoder clamps every match to the data left; a longer one is a corrupt stream.
            if (matchLength > length - count) return false;
            const int from = (r - position - 1) & (kWindow - 1);
            for (std::uint32_t k = 0; k < matchLength; ++k) {
                const std::uint8_t c = window_[(from + static_cast<int>(k)) & (kWindow - 1)];
                out.push_back(c);
                window_[r] = c;
                r = (r + 1) & (kWindow - 1);
            }
            count += matchLength;
        }
        return true;
    }

  private:
    std::uint32_t GetBit() {
        if (bitIndex_ >= bits_.size() * 8) {
            ++pastEnd_;
            return 0;
        }
        const std::uint32_t bit = (bits_[bitIndex_ / 8] >> (7 - bitIndex_ % 8)) & 1u;
        ++bitIndex_;
        return bit;
    }

    void Renormalise() {
        for (;;) {
            if (low_ >= kQ2) {
                value_ -= kQ2;
                low_ -= kQ2;
                high_ -= kQ2;
            } else if (low_ >= kQ1 && high_ <= kQ3) {
                value_ -= kQ1;
                low_ -= kQ1;
                high_ -= kQ1;
            } else if (high_ > kQ2) {
                break;
            }
            low_ += low_;
            high_ += high_;
            value_ = 2 * value_ + GetBit();
            if (pastEnd_ > kMaxBitsPastEnd) return;
        }
    }

    // Both searches stay inside their tables for any target, even one from a corrupt stream.
    int SearchSymbol(std::uint32_t x) const {
        int i = 1;
        int j = kSymbols;
        while (i < j) {
            const int k = (i + j) / 2;
            if (model_.cum[k] > x) {
                i = k + 1;
            } else {
                j = k;
            }
        }
        return i;
    }

    static int SearchPosition(std::uint32_t x) {
        int i = 1;
        int j = kWindow;
        while (i < j) {
            const int k = (i + j) / 2;
            if (kPositionCum[k] > x) {
                i = k + 1;
            } else {
                j = k;
            }
        }
        return i - 1;
    }

    int DecodeChar() {
        const std::uint32_t range = high_ - low_;
        const std::uint32_t total = model_.cum[0];
        const int sym = SearchSymbol(((value_ - low_ + 1) * total - 1) / range);
        high_ = low_ + range * model_.cum[sym - 1] / total;
        low_ += range * model_.cum[sym] / total;
        Renormalise();
        const int ch = static_cast<int>(model_.symToChar[sym]);
        model_.Update(sym);
        return ch;
    }

    int DecodePosition() {
        const std::uint32_t range = high_ - low_;
        const std::uint32_t total = kPositionCum[0];
        const int position = SearchPosition(((value_ - low_ + 1) * total - 1) / range);
        high_ = low_ + range * kPositionCum[position] / total;
        low_ += range * kPositionCum[position + 1] / total;
        Renormalise();
        return position;
    }

    std::span<const std::uint8_t> bits_;
    std::size_t bitIndex_ = 0;
    std::uint32_t pastEnd_ = 0;
    Model model_;
    std::array<std::uint8_t, kWindow> window_;
    std::uint32_t low_ = 0;
    std::uint32_t high_ = kQ4;
    std::uint32_t value_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> LzariReferenceDecode(std::span<const std::uint8_t> stream,
                                                              std::size_t maxOutput) {
    if (stream.size() < kHeaderSize) return std::nullopt;
    const std::uint32_t length = ReadBe32(stream.data());
    if (length > maxOutput) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(length);
    auto decoder = std::make_unique<Decoder>(stream.subspan(kHeaderSize));
    if (!decoder->Run(length, out)) return std::nullopt;
    return out;
}

}  // namespace dorvanes
