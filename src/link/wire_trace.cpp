#include "link/wire_trace.h"

#include <ctime>

namespace dorvanes {

namespace {

// Microseconds rather than the job clock's milliseconds: bytes a few hundred microseconds
// apart must still show in order with their gaps.
std::uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

WireTrace::WireTrace(const std::string& path)
    : file_(std::fopen(path.c_str(), "we")), startUs_(MonotonicUs()) {}

WireTrace::~WireTrace() {
    if (file_) std::fclose(file_);
}

void WireTrace::Note(const std::string& text) {
    if (!file_) return;
    std::string line = "# " + text;
    // One entry per line, whatever the text holds.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(line.c_str(), file_);
    // Flushed per line so a crash keeps everything up to the moment it happened.
    std::fflush(file_);
}

void WireTrace::Record(char direction, std::span<const std::uint8_t> bytes) {
    if (!file_ || bytes.empty()) return;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0F];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t us = MonotonicUs() - startUs_;
    std::fprintf(file_, "%llu.%03llu %c %s\n", static_cast<unsigned long long>(us / 1000),
                 static_cast<unsigned long long>(us % 1000), direction, hex.c_str());
    std::fflush(file_);
}

}  // namespace dorvanes
