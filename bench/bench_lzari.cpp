// Encoder throughput, the product's fast encoder beside the plain reference one in the same run,
// on the three kinds of data it meets: font bitmaps, program code (the examples' program) and
// incompressible blocks. Each run's time is the thread's CPU time, so another process on the
// machine costs nothing; the two encoders take turns, best of several runs each. Both must give
// the same bytes, or the figure means nothing.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/lzari.h"
#include "formats/lzari_reference.h"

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

// The examples' program image over and over; its 20 KB are five windows, so each copy is
// coded afresh as the first was.
Bytes CodeLike(std::size_t n) {
    std::ifstream file(DORVANES_EXAMPLES_DIR "/demo-app.bin", std::ios::binary);
    const Bytes program((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes out;
    if (program.empty()) return out;
    out.reserve(n);
    while (out.size() < n)
        out.insert(out.end(), program.begin(),
                   program.begin() +
                       static_cast<std::ptrdiff_t>(std::min(program.size(), n - out.size())));
    return out;
}

Bytes Random(std::size_t n) {
    std::mt19937 rng(2);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of CPU one encode of `input` takes; the stream in `out`.
template <typename Encoder>
double EncodeSeconds(Encoder& encoder, const Bytes& input, Bytes& out) {
    out.clear();
    const double start = ThreadCpuSeconds();
    encoder.Encode(input, out);
    return ThreadCpuSeconds() - start;
}

struct Scenario {
    const char* label;
    Bytes input;
    double target;  // fast over reference at least
};

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) check = true;
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    runs = std::max(runs, 1);
    Scenario scenarios[] = {
        {"font-like 1 MiB", FontLike(kInputSize), 3.0},
        {"code-like 1 MiB (examples/demo-app.bin repeated)", CodeLike(kInputSize), 3.0},
        {"random 1 MiB", Random(kInputSize), 1.0},
    };
    dorvanes::LzariEncoder fast;
    dorvanes::LzariReferenceEncoder reference;
    bool allMet = true;
    std::printf("LZARI encoder, MB/s of thread CPU time (1 MB = 10^6 bytes), best of %d runs\n",
                runs);
    for (const Scenario& s : scenarios) {
        if (s.input.size() != kInputSize) {
            std::printf("%s: input missing\n", s.label);
            allMet = false;
            continue;
        }
        Bytes fastOut;
        Bytes refOut;
        fastOut.reserve(dorvanes::LzariMaxEncodedSize(kInputSize));
        refOut.reserve(dorvanes::LzariMaxEncodedSize(kInputSize));
        double fastBest = 1e9;
        double refBest = 1e9;
        for (int r = 0; r < runs; ++r) {
            refBest = std::min(refBest, EncodeSeconds(reference, s.input, refOut));
            fastBest = std::min(fastBest, EncodeSeconds(fast, s.input, fastOut));
        }
        const bool same = fastOut == refOut;
        const double mb = static_cast<double>(kInputSize) / 1e6;
        const double ratio = refBest / fastBest;
        const bool met = same && ratio >= s.target;
        allMet = allMet && met;
        std::printf(
            "  %-50s fast %7.2f MB/s, reference %6.2f MB/s, %5.2fx (target %.1fx); stream %5.1f "
            "%% of the input, %s%s\n",
            s.label, mb / fastBest, mb / refBest, ratio, s.target,
            100.0 * static_cast<double>(fastOut.size()) / static_cast<double>(kInputSize),
            same ? "identical" : "STREAMS DIFFER", met ? "" : "  BELOW TARGET");
        std::fflush(stdout);
    }
    return check && !allMet ? 1 : 0;
}
