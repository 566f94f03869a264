#include "formats/lzari.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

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
        // Each halving step is a masked add, not a branch, as its outcome is a coin toss.
        const std::uint16_t count = freq[sym];
        int i = 1;
        for (int len = sym; len > 1;) {
            const int half = len / 2;
            i += half & -static_cast<int>(freq[i + half - 1] > count);
            len -= half;
        }
        // Swapped even when i is sym (then it changes nothing), as i < sym is a coin toss.
        const std::uint16_t chI = symToChar[i];
        const std::uint16_t chSym = symToChar[sym];
        symToChar[i] = chSym;
        symToChar[sym] = chI;
        charToSym[chI] = static_cast<std::uint16_t>(sym);
        charToSym[chSym] = static_cast<std::uint16_t>(i);
        ++freq[i];
        for (int k = 0; k < i; ++k)
            ++cum[k];
    }
};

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

namespace {

using Node = std::uint16_t;
// 1 where a node's left link is the high half of its two links read as one word.
constexpr int kLeftHigh = std::endian::native == std::endian::big ? 1 : 0;
constexpr Node kNoNode = kNil;
constexpr int kTreeSlots = kWindow + 257;  // positions, "no node", then one root per first byte
static_assert(kTreeSlots <= std::numeric_limits<Node>::max());
constexpr int kTextSize = kWindow + kLookahead - 1;

// A word read from memory with its first byte most significant, so words compare as keys do.
inline std::uint64_t Swapped(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
}

// The index of the first byte at which two words read from memory differ (they do differ).
inline int FirstDifference(std::uint64_t x, std::uint64_t y) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(x ^ y) / 8;
    return std::countl_zero(x ^ y) / 8;
}

// Bits gather in one word and leave as whole bytes through a small staging area, so the output
// vector grows a few thousand bytes at a time rather than byte by byte.
class BitSink {
  public:
    void Start(std::vector<std::uint8_t>& out) {
        out_ = &out;
        acc_ = 0;
        count_ = 0;
        used_ = 0;
    }

    // The low `n` bits of `bits`, most significant first; n at most 32.
    void Put(std::uint32_t bits, unsigned n) {
        acc_ = (acc_ << n) | bits;
        count_ += n;
        if (count_ >= 32) Drain();
    }

    // `n` copies of one bit.
    void Repeat(std::uint32_t bit, std::uint32_t n) {
        const std::uint32_t ones = bit != 0 ? 0xFFFFFFFFu : 0u;
        for (; n >= 32; n -= 32)
            Put(ones, 32);
        if (n > 0) Put(ones >> (32 - n), n);
    }

    // Whole bytes out; bits short of a byte are dropped, as the format's last byte is complete.
    void Finish() {
        Drain();
        out_->insert(out_->end(), stage_.begin(), stage_.begin() + used_);
        used_ = 0;
        out_ = nullptr;
    }

  private:
    void Drain() {
        while (count_ >= 8) {
            count_ -= 8;
            stage_[used_++] = static_cast<std::uint8_t>(acc_ >> count_);
        }
        if (used_ + 8 > stage_.size()) {
            out_->insert(out_->end(), stage_.begin(), stage_.begin() + used_);
            used_ = 0;
        }
    }

    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
    std::size_t used_ = 0;
    std::array<std::uint8_t, 4096> stage_{};
    std::vector<std::uint8_t>* out_ = nullptr;
};

}  // namespace

// The same trees, model and coder as the plain encoder, so the same bytes; faster because a
// node holds its links and its key's first word together, a walk never compares bytes it
// already knows equal, and bits leave in words.
struct LzariEncoder::State {
    // One tree node: key bytes 1-8 as a big-endian word (word order is key order), so a walk
    // step reads one line instead of a link and then the text it points to.
    struct TreeNode {
        std::uint64_t word;
        std::array<Node, 2> son;  // left, right
        Node dad;
    };

    // The window plus a mirror of its first F-1 bytes, so keys never wrap.
    std::array<std::uint8_t, kTextSize> text{};
    // Binary trees of window positions, one per first byte; roots are kWindow + 1 + byte.
    std::array<TreeNode, kTreeSlots> node{};
    int matchPosition = 0;
    int matchLength = 0;

    Model model;
    std::uint32_t low = 0;
    std::uint32_t high = kQ4;
    std::uint32_t pending = 0;
    BitSink bits;

    void Reset(std::vector<std::uint8_t>& sink) {
        std::fill(text.begin(), text.begin() + kStart, kWindowFill);
        std::fill(text.begin() + kStart, text.end(), std::uint8_t{0});
        for (int root = kWindow + 1; root < kTreeSlots; ++root)
            node[root].son[1] = kNoNode;
        for (int p = 0; p < kWindow; ++p)
            node[p].dad = kNoNode;
        matchPosition = 0;
        matchLength = 0;
        model.Reset();
        low = 0;
        high = kQ4;
        pending = 0;
        bits.Start(sink);
    }

    void Output(std::uint32_t bit) {
        bits.Put(bit, 1);
        bits.Repeat(bit ^ 1u, pending);
        pending = 0;
    }

    // The same steps as the bit-by-bit loop, taken in two runs: first every leading bit low and
    // high - 1 agree on (each one output), then every middle-straddling step (each one pending).
    // A straddling step never makes the leading bits agree again, so no third run is needed.
    void Renormalise() {
        constexpr std::uint32_t kMask = kQ4 - 1;  // 17 bits
        std::uint32_t top = high - 1;
        const std::uint32_t differ = (low ^ top) & kMask;
        const int same = std::min(std::countl_zero(differ << 15), 17);
        if (same > 0) {
            Output((low >> 16) & 1u);
            if (same > 1) bits.Put((low >> (17 - same)) & ((1u << (same - 1)) - 1u), same - 1);
            low = (low << same) & kMask;
            top = ((top << same) | ((1u << same) - 1u)) & kMask;
        }
        while (low >= kQ1 && top < kQ3) {
            ++pending;
            low = (low - kQ1) << 1;
            top = ((top - kQ1) << 1) | 1u;
        }
        high = top + 1;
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
        bits.Put(0, 7);
        bits.Finish();
    }

    // Inserts position r and finds its longest match among the nodes the walk meets (equal
    // lengths: the nearer). Every node below a walk's last left and last right turn shares at
    // least the shorter of those two nodes' prefixes with r, so a long comparison starts there.
    // Length and nearness go into one score, so the best is a maximum:
    // length << 12 | (4095 - distance).
    template <bool kFindMatch = true>
    void InsertNode(int r) {
        const std::uint8_t* key = &text[r];
        std::uint64_t raw;
        std::memcpy(&raw, key + 1, 8);
        const std::uint64_t word = Swapped(raw);
        node[r].word = word;
        node[r].son = {kNoNode, kNoNode};
        int p = kWindow + 1 + key[0];
        int dir = 1;
        // Prefixes shared with the last node the walk went left from [0] and right from [1];
        // indexed by the turn so that the turn, which is a coin toss, is never a branch.
        std::array<int, 2> shared{1, 1};
        int best = 0;
        for (;;) {
            // Both links in one read, the turn's picked by a shift: the read need not wait for
            // the turn, and a select the compiler could make a branch is avoided.
            std::uint32_t links;
            std::memcpy(&links, node[p].son.data(), sizeof links);
            const int next = static_cast<int>((links >> (16 * (dir ^ kLeftHigh))) & 0xFFFFu);
            if (next == kNoNode) {
                node[p].son[dir] = static_cast<Node>(r);
                node[r].dad = static_cast<Node>(p);
                break;
            }
            p = next;
            const std::uint64_t other = node[p].word;
            int i;
            if (__builtin_expect(word != other, 1)) {
                i = 1 + std::countl_zero(word ^ other) / 8;
                dir = static_cast<int>(word > other);
            } else {
                i = LongMatch(key, &text[p], std::max(9, std::min(shared[0], shared[1])));
                if (i >= kLookahead) {
                    best = (kLookahead << 12) | (kWindow - 1 - ((r - p) & (kWindow - 1)));
                    ReplaceNode(p, r);
                    break;
                }
                dir = static_cast<int>(key[i] > text[p + i]);
            }
            if constexpr (kFindMatch) {
                const int distance = (r - p) & (kWindow - 1);
                const int score =
                    ((i << 12) | (kWindow - 1 - distance)) & -static_cast<int>(i > kThreshold);
                best = std::max(best, score);
            }
            shared[dir] = i;
        }
        if constexpr (kFindMatch) {
            matchLength = best >> 12;
            if (best != 0) matchPosition = kWindow - 1 - (best & (kWindow - 1));
        }
    }

    // How many leading bytes two keys share (at most F), given that the first `from` do.
    static int LongMatch(const std::uint8_t* key, const std::uint8_t* other, int from) {
        int i = from;
        for (; i + 8 <= kLookahead; i += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, key + i, 8);
            std::memcpy(&y, other + i, 8);
            if (x != y) return i + FirstDifference(x, y);
        }
        while (i < kLookahead && key[i] == other[i])
            ++i;
        return i;
    }

    // Points the parent of p at q instead.
    void Relink(int p, int q) {
        const int parent = node[p].dad;
        node[parent].son[node[parent].son[1] == p ? 1 : 0] = static_cast<Node>(q);
    }

    // A full-length match: r takes p's place and p leaves the tree.
    void ReplaceNode(int p, int r) {
        node[r].dad = node[p].dad;
        node[r].son = node[p].son;
        node[node[p].son[0]].dad = static_cast<Node>(r);
        node[node[p].son[1]].dad = static_cast<Node>(r);
        Relink(p, r);
        node[p].dad = kNoNode;
    }

    void DeleteNode(int p) {
        if (node[p].dad == kNoNode) return;
        int q;
        if (node[p].son[1] == kNoNode) {
            q = node[p].son[0];
        } else if (node[p].son[0] == kNoNode) {
            q = node[p].son[1];
        } else {
            q = node[p].son[0];
            if (node[q].son[1] != kNoNode) {
                do {
                    q = node[q].son[1];
                } while (node[q].son[1] != kNoNode);
                node[node[q].dad].son[1] = node[q].son[0];
                node[node[q].son[0]].dad = node[q].dad;
                node[q].son[0] = node[p].son[0];
                node[node[p].son[0]].dad = static_cast<Node>(q);
            }
            node[q].son[1] = node[p].son[1];
            node[node[p].son[1]].dad = static_cast<Node>(q);
        }
        node[q].dad = node[p].dad;
        Relink(p, q);
        node[p].dad = kNoNode;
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
                // Only the last position of a match has its own match looked for.
                if (i + 1 < consumed) {
                    InsertNode<false>(r);
                } else {
                    InsertNode(r);
                }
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

LzariEncoder::LzariEncoder() : state_(std::make_unique<State>()) {}
LzariEncoder::~LzariEncoder() = default;

std::size_t LzariEncoder::Encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    // The header cannot announce more; nothing is written rather than a stream that lies.
    if (in.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t before = out.size();
    AppendBe32(out, static_cast<std::uint32_t>(in.size()));
    // An empty input still gets the finishing bits: 00 00 00 00 40.
    state_->Reset(out);
    state_->Encode(in);
    return out.size() - before;
}

std::vector<std::uint8_t> LzariEncode(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> out;
    LzariEncoder encoder;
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

std::optional<std::vector<std::uint8_t>> LzariDecode(std::span<const std::uint8_t> stream,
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

std::vector<std::uint8_t> WrapCompressedFont(std::span<const std::uint8_t> stream) {
    constexpr std::size_t kMagicSize = kCompressedFontHeaderSize - 4;
    std::vector<std::uint8_t> out;
    if (stream.size() > std::numeric_limits<std::uint32_t>::max()) return out;
    out.reserve(kCompressedFontHeaderSize + stream.size());
    out.insert(out.end(), kCompressedFontMagic, kCompressedFontMagic + kMagicSize);
    AppendBe32(out, static_cast<std::uint32_t>(stream.size()));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::optional<std::span<const std::uint8_t>> UnwrapCompressedFont(
    std::span<const std::uint8_t> wrapped) {
    constexpr std::size_t kMagicSize = kCompressedFontHeaderSize - 4;
    static_assert(sizeof(kCompressedFontMagic) == kMagicSize + 1);
    if (wrapped.size() < kCompressedFontHeaderSize) return std::nullopt;
    if (std::memcmp(wrapped.data(), kCompressedFontMagic, kMagicSize) != 0) return std::nullopt;
    const std::uint32_t length = ReadBe32(wrapped.data() + kMagicSize);
    // The terminal file is exactly the stream plus this header, and a stream has its own header.
    if (length < kHeaderSize || length != wrapped.size() - kCompressedFontHeaderSize) {
        return std::nullopt;
    }
    return wrapped.subspan(kCompressedFontHeaderSize);
}

}  // namespace dorvanes
