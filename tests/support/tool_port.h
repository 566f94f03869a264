// The tool's end of the virtual terminal's pseudo-terminal, opened raw at a rate, for the tests
// that drive a personality by hand with the bytes the tool would send.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes::test {

// The termios code of a rate the tests speak at.
inline speed_t SpeedCode(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 115200:
            return B115200;
        default:
            ADD_FAILURE() << "no speed code for " << baud;
            return B0;
    }
}

// Asks ToolPort to open the port with the line settings as the tty kept them.
struct KeepLineSettings {};

class ToolPort {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Opens `path` raw at `baud`; `flags` (O_NONBLOCK, say) are added to the open's own.
    ToolPort(const std::string& path, std::uint32_t baud, int flags = 0)
        : ToolPort(path, KeepLineSettings{}, flags) {
        termios tio{};
        EXPECT_EQ(tcgetattr(fd_, &tio), 0);
        cfmakeraw(&tio);
        EXPECT_EQ(tcsetattr(fd_, TCSANOW, &tio), 0);
        SetRate(baud);
    }
    ToolPort(const std::string& path, KeepLineSettings, int flags = 0)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags)) {
        EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    }
    ~ToolPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ToolPort(const ToolPort&) = delete;
    ToolPort& operator=(const ToolPort&) = delete;

    int fd() const { return fd_; }

    // What was written before still goes out at the old rate.
    void SetRate(std::uint32_t baud) {
        termios tio{};
        ASSERT_EQ(tcgetattr(fd_, &tio), 0);
        cfsetspeed(&tio, SpeedCode(baud));
        ASSERT_EQ(tcsetattr(fd_, TCSADRAIN, &tio), 0);
    }

    void Send(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void SendText(std::string_view text) {
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Up to n bytes, waiting at most timeoutMs for all of them; `times` gets when each was seen.
    Bytes Receive(std::size_t n, int timeoutMs,
                  std::vector<std::chrono::steady_clock::time_point>* times = nullptr) {
        using Clock = std::chrono::steady_clock;
        Bytes got;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) break;
            // One millisecond more, so a wait cut short by rounding looks again.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            std::uint8_t buffer[512];
            const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) break;
            const auto now = Clock::now();
            got.insert(got.end(), buffer, buffer + r);
            if (times) times->insert(times->end(), static_cast<std::size_t>(r), now);
        }
        return got;
    }

  private:
    int fd_;
};

}  // namespace dorvanes::test
