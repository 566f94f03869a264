// Encoder throughput on the two kinds of data it meets: font bitmaps and incompressible blocks.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "formats/lzari.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kInputSize = 1 << 20;

// Glyph bitmaps: 16x16 glyphs whose rows come from a small set of strokes, many rows blank.
Bytes FontLike(std::size_t n) {
    std::mt19937 rng(1);
    std::array<std::uint16_t, 24> strokes{};
    for (auto& s : strokes)
        s = static_cast<std::uint16_t>(rng());
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const std::uint16_t row = rng() % 10 < 3 ? 0 : strokes[rng() % strokes.size()];
        out.push_back(static_cast<std::uint8_t>(row >> 8));
        if (out.size() < n) out.push_back(static_cast<std::uint8_t>(row));
    }
    return out;
}

Bytes Random(std::size_t n) {
    std::mt19937 rng(2);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

void EncodeInput(benchmark::State& state, const Bytes& input) {
    dorvanes::LzariEncoder encoder;
    Bytes out;
    out.reserve(dorvanes::LzariMaxEncodedSize(input.size()));
    for (auto _ : state) {
        out.clear();
        encoder.Encode(input, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    // Compressed size over input size: below 1 is a saving.
    state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(input.size());
}

void BM_LzariEncodeFontLike(benchmark::State& state) {
    static const Bytes input = FontLike(kInputSize);
    EncodeInput(state, input);
}
BENCHMARK(BM_LzariEncodeFontLike)->Unit(benchmark::kMillisecond);

void BM_LzariEncodeRandom(benchmark::State& state) {
    static const Bytes input = Random(kInputSize);
    EncodeInput(state, input);
}
BENCHMARK(BM_LzariEncodeRandom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
