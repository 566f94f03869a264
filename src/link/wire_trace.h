// Every byte that crossed the line, with its time: one line per chunk,
// "<ms since start> <'>' sent | '<' received> <hex bytes>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

namespace dorvanes {

class WireTrace {
  public:
    // Writes to `path`; ok() is false when it cannot be created.
    explicit WireTrace(const std::string& path);
    ~WireTrace();
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;

    bool ok() const { return file_ != nullptr; }
    void Sent(std::span<const std::uint8_t> bytes) { Record('>', bytes); }
    void Received(std::span<const std::uint8_t> bytes) { Record('<', bytes); }
    void Note(const std::string& text);  // "# text", e.g. a port opened at a new rate

  private:
    void Record(char direction, std::span<const std::uint8_t> bytes);
    std::FILE* file_ = nullptr;
    std::uint64_t startUs_ = 0;
    std::mutex mutex_;
};

}  // namespace dorvanes
