// The serial port on POSIX termios.
#pragma once

#include "link/transport.h"

namespace dorvanes {

// O_RDWR | O_NOCTTY, exclusive (flock and TIOCEXCL), raw 8N1, DTR and RTS on, no flow control.
// Receives wait in poll(), so they wake as soon as a byte arrives.
class SerialLink final : public Transport {
  public:
    SerialLink() = default;
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    int Open(const std::string& device, std::uint32_t baud) override;
    void Close() override;
    bool IsOpen() const override { return fd_ >= 0; }
    bool Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override;
    int Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override;
    void Purge(std::uint32_t flags) override;
    int LastError() const override { return lastError_; }

  private:
    int fd_ = -1;
    int lastError_ = 0;
};

}  // namespace dorvanes
