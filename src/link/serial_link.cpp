#include "link/serial_link.h"

// termios2 (asm/termbits.h) rather than <termios.h>: the two cannot share a file, and only
// termios2 carries rates such as 14400 and 28800 that have no Bxxx constant.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace dorvanes {

namespace {

struct RateCode {
    std::uint32_t baud;
    unsigned code;
};

constexpr RateCode kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

int RemainingMs(std::uint64_t deadline) {
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline) return 0;
    return deadline - now > INT_MAX ? INT_MAX : static_cast<int>(deadline - now);
}

// Raw 8N1 at `baud`, no flow control, reads that return at once with what is there.
void MakeRaw(termios2& tio, std::uint32_t baud) {
    // cfmakeraw(), spelled out for termios2.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    unsigned code = BOTHER;
    for (const auto& r : kStandardRates) {
        if (r.baud == baud) code = r.code;
    }
    // The input field left at B0 makes the input speed follow the output speed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= code;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
}

}  // namespace

SerialLink::~SerialLink() {
    Close();
}

int SerialLink::Open(const std::string& device, std::uint32_t baud) {
    Close();
    if (baud == 0) return lastError_ = EINVAL;

    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError_ = errno;

    auto fail = [&](int error) {
        ::close(fd);
        return lastError_ = error;
    };

    // TIOCEXCL does not keep root out; the lock does, and it also holds for other programs
    // that lock the port the same way.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    ioctl(fd, TIOCEXCL);

    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return fail(errno);
    MakeRaw(tio, baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) return fail(errno);

    // DTR and RTS held on; a pseudo-terminal has no modem lines and refuses, which is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);

    // USB-serial adapters otherwise hold received bytes back for up to 16 ms; not every
    // driver offers it, so a refusal is ignored.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }

    // The driver queue sizes asked for on other systems have no Linux equivalent: the tty
    // layer sizes its own buffers.
    ioctl(fd, TCFLSH, TCIOFLUSH);

    fd_ = fd;
    lastError_ = 0;
    return 0;
}

void SerialLink::Close() {
    if (fd_ < 0) return;
    // Exclusive mode stays on the tty while any other opener (such as the far end of a
    // pseudo-terminal) keeps it open, so it is dropped explicitly before the next open.
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

bool SerialLink::Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    const std::uint64_t deadline = MonotonicMs() + timeoutMs;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = errno;
            return false;
        }
        // The output queue is full: wait until it takes more, or the time is up.
        pollfd p{fd_, POLLOUT, 0};
        const int left = RemainingMs(deadline);
        if (left == 0) {
            lastError_ = ETIMEDOUT;
            return false;
        }
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) {
            lastError_ = errno;
            return false;
        }
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            lastError_ = EIO;
            return false;
        }
    }
    return true;
}

int SerialLink::Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    const std::uint64_t deadline = MonotonicMs() + waitMs;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        p.revents = 0;
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            return -1;
        }
        if (r == 0) return 0;
        break;
    }
    // A hung-up line keeps reporting itself at once; treating it as "no data yet" would spin.
    if ((p.revents & POLLIN) == 0) {
        lastError_ = (p.revents & POLLNVAL) != 0 ? EBADF : EIO;
        return -1;
    }
    if (buf.empty()) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), std::min<std::size_t>(buf.size(), INT_MAX));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // poll() said there was input and none came: the line is gone.
        lastError_ = n == 0 ? EIO : errno;
        return -1;
    }
}

void SerialLink::Purge(std::uint32_t flags) {
    if (fd_ < 0) return;
    // The abort flags have nothing to act on: no write or read here is left pending.
    const bool rx = (flags & kPurgeRxClear) != 0;
    const bool tx = (flags & kPurgeTxClear) != 0;
    if (rx && tx) {
        ioctl(fd_, TCFLSH, TCIOFLUSH);
    } else if (rx) {
        ioctl(fd_, TCFLSH, TCIFLUSH);
    } else if (tx) {
        ioctl(fd_, TCFLSH, TCOFLUSH);
    }
}

}  // namespace dorvanes
