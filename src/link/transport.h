// One byte transport under the TerminalLink: the serial port, USB pipes, or a test script.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dorvanes {

// Purge flags, with the meaning the callers give them.
inline constexpr std::uint32_t kPurgeTxAbort = 0x1;
inline constexpr std::uint32_t kPurgeRxAbort = 0x2;
inline constexpr std::uint32_t kPurgeTxClear = 0x4;
inline constexpr std::uint32_t kPurgeRxClear = 0x8;

class Transport {
  public:
    virtual ~Transport() = default;

    // Opens the device raw 8N1 at `baud`; 0 on success, else an errno value.
    virtual int Open(const std::string& device, std::uint32_t baud) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Writes every byte within timeoutMs; false on failure (errno-style code in lastError()).
    virtual bool Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) = 0;
    // Waits at most waitMs for bytes and reads what is there (at most buf.size()).
    // Returns the count (0 when nothing came), or -1 on failure or hang-up.
    virtual int Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) = 0;
    virtual void Purge(std::uint32_t flags) = 0;
    virtual int LastError() const = 0;
};

}  // namespace dorvanes
