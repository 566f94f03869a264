#include "sim/engine.h"

// termios2 (asm/termbits.h) rather than <termios.h>: the two cannot share a file, and only
// termios2 reports rates such as 14400 and 28800 that have no Bxxx constant.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace dorvanes::sim {

namespace {

using Ns = std::int64_t;

constexpr Ns kNever = std::numeric_limits<Ns>::max();
constexpr Ns kNsPerUs = 1000;
constexpr Ns kNsPerMs = 1000 * kNsPerUs;
// The tool's rate is read again at least this often while the line is quiet.
constexpr Ns kRateCheckNs = 10 * kNsPerMs;
// The last stretch before a deadline is slept against the absolute deadline; poll() before it
// keeps the thread listening to the line without its relative timeout deciding the wake-up.
constexpr Ns kPollMarginNs = 150 * kNsPerUs;
// A byte held this much longer because the tool stopped reading re-anchors the wire clock: the
// line stood still. A byte late only because this thread was not run keeps its place on the
// line, as a terminal's UART does not stop when a simulator's thread is paused.
constexpr Ns kResyncNs = 500 * kNsPerUs;
// The most a departure is waited for on the clock rather than asleep.
constexpr Ns kMaxLeadNs = 100 * kNsPerUs;

Ns MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Ns>(ts.tv_sec) * 1000 * kNsPerMs + ts.tv_nsec;
}

timespec ToTimespec(Ns ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / (1000 * kNsPerMs));
    ts.tv_nsec = static_cast<long>(ns % (1000 * kNsPerMs));
    return ts;
}

// Start bit, eight data bits, stop bit.
Ns ByteNs(std::uint32_t baud) {
    return baud == 0 ? 0 : static_cast<Ns>(10) * 1000 * kNsPerMs / static_cast<Ns>(baud);
}

// What a receiver clocked at the wrong rate makes of a byte. Fixed so tests can predict it, and
// never the byte itself, nor (applied twice, as on an echo) the original byte.
std::uint8_t Scramble(std::uint8_t byte) {
    return static_cast<std::uint8_t>(((byte << 1) | (byte >> 7)) ^ 0xA7);
}

// The rate last set on the tty, whatever opener set it; 0 when it cannot be read or is B0.
std::uint32_t ReadRate(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

bool MakeRaw(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    // cfmakeraw(), spelled out for termios2.
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tio.c_cflag |= CS8;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string ErrorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

struct Engine::Impl final : Wire {
    Impl(std::unique_ptr<Personality> p, EngineOptions o)
        : personality(std::move(p)), options(std::move(o)), terminalBaud(options.terminalBaud) {}
    ~Impl() override { CloseFd(wakeFd); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Terminal to tool: a byte, a rate switch, or a pause before the next byte.
    struct OutItem {
        enum Kind { kByte, kBaud, kHold } kind;
        std::uint8_t byte;
        std::uint32_t baud;
        Ns base;    // when it was queued on the terminal's clock
        Ns holdNs;  // kHold only
    };
    // Tool to terminal: a byte on its way, with the rate the tool sent it at.
    struct InItem {
        std::uint8_t byte;
        Ns due;
        std::uint32_t sentAt;
    };
    struct Faults {
        std::vector<std::uint8_t> noise;
        std::vector<std::pair<std::size_t, int>> flips;
        std::vector<std::size_t> drops;
        std::vector<std::size_t> duplicates;
        Ns stallNs = 0;
    };

    // Wire
    void Send(std::span<const std::uint8_t> bytes) override;
    void SetBaud(std::uint32_t baud) override;
    void Hold(std::uint32_t us) override;
    std::uint32_t Baud() const override { return terminalBaud.load(); }
    std::uint32_t ToolBaud() const override {
        return OnEngineThread() && deliverRate != 0 ? deliverRate : toolBaud.load();
    }
    std::uint64_t NowUs() const override {
        return static_cast<std::uint64_t>((SendBase() - startNs) / kNsPerUs);
    }

    bool Start(std::string* error);
    void Stop();
    void HangUp();
    void Wake();
    Ns SendBase() const;
    bool HangUpAsked() const;

    // Engine thread.
    void Run();
    bool ReadLine();
    void CheckToolRate();
    void DeliverDue();
    void WriteDue();
    std::optional<Ns> OutboundDue();
    void WaitForWork();
    void SleepUntil(Ns deadline, bool precise);
    void DropLine();
    WireEvent EventAt(char direction, std::uint8_t byte, bool garbled, Ns at) const;
    void Record(char direction, std::uint8_t byte, bool garbled, Ns at);
    void Place(const WireEvent& event);  // in time order; caller holds mutex
    bool OnEngineThread() const { return std::this_thread::get_id() == engineThread.load(); }

    std::unique_ptr<Personality> personality;
    const EngineOptions options;

    std::mutex lifeMutex;  // serialises Start and Stop
    bool started = false;
    std::thread thread;
    std::atomic<std::thread::id> engineThread;
    std::string slavePath;
    std::string portPath;
    bool linkMade = false;
    int master = -1;
    int slave = -1;   // ours, held so the tool can close and reopen and its settings persist
    int wakeFd = -1;  // kept for the engine's life, so a late Wake() never hits a reused number
    Ns startNs = 0;
    std::atomic<std::uint32_t> terminalBaud;
    std::atomic<std::uint32_t> toolBaud{0};
    std::atomic<bool> stopAsked{false};

    mutable std::mutex mutex;  // guards everything below up to the engine-thread-only state
    std::condition_variable changed;
    bool hangUpAsked = false;
    bool serving = false;  // the engine thread is running and the line is up
    std::deque<OutItem> outbound;
    Faults faults;
    std::vector<WireEvent> transcript;

    // Engine thread only.
    std::deque<InItem> inbound;
    Ns lastArrival = 0;
    Ns lastDeparture = 0;
    std::optional<Ns> headDue;      // departure of outbound.front(), once worked out
    Ns sendBase = -1;               // while a byte is being handed over: its arrival time
    std::uint32_t deliverRate = 0;  // while a byte is being handed over: the rate it came at
    Ns nextRateCheck = 0;
    bool waitWritable = false;
    bool heldByReader = false;  // the head byte waited for the tool to read
    Ns wakeLate = 0;            // running mean of how late a sleep ends
    Ns wakeLead = 0;            // how early a departure's sleep is set to end
};

bool Engine::Impl::Start(std::string* error) {
    std::lock_guard life(lifeMutex);
    if (started) return true;

    auto fail = [&](const std::string& what, int code) {
        if (error) *error = ErrorText(what, code);
        CloseFd(slave);
        CloseFd(master);
        return false;
    };

    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return fail("cannot open a pseudo-terminal", errno);
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        return fail("cannot unlock the pseudo-terminal", errno);
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        return fail("cannot name the pseudo-terminal", errno);
    }
    slavePath = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return fail("cannot open " + slavePath, errno);
    if (!MakeRaw(slave)) return fail("cannot set " + slavePath + " raw", errno);
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) return fail("cannot make an event descriptor", errno);

    portPath = slavePath;
    if (!options.linkPath.empty()) {
        struct stat st {};
        if (lstat(options.linkPath.c_str(), &st) == 0) {
            // Only a link of ours from an earlier run is replaced; a real file is not clobbered.
            if (!S_ISLNK(st.st_mode)) {
                return fail(options.linkPath + " exists and is not a symbolic link", EEXIST);
            }
            if (unlink(options.linkPath.c_str()) != 0) {
                return fail("cannot replace " + options.linkPath, errno);
            }
        }
        if (symlink(slavePath.c_str(), options.linkPath.c_str()) != 0) {
            return fail("cannot make " + options.linkPath, errno);
        }
        linkMade = true;
        portPath = options.linkPath;
    }

    startNs = MonotonicNs();
    terminalBaud = options.terminalBaud;
    toolBaud = ReadRate(slave);
    stopAsked = false;
    inbound.clear();
    lastArrival = lastDeparture = 0;
    headDue.reset();
    sendBase = -1;
    nextRateCheck = 0;
    waitWritable = false;
    heldByReader = false;
    {
        std::lock_guard lock(mutex);
        hangUpAsked = false;
        serving = true;
        outbound.clear();
        transcript.clear();
    }
    thread = std::thread([this] { Run(); });
    started = true;
    return true;
}

void Engine::Impl::Stop() {
    std::lock_guard life(lifeMutex);
    if (!started) return;
    stopAsked = true;
    Wake();
    thread.join();
    CloseFd(master);
    CloseFd(slave);
    if (linkMade) {
        // Someone may have put their own link there since; leave that one alone.
        char target[256];
        const ssize_t n = readlink(options.linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slavePath) {
            unlink(options.linkPath.c_str());
        }
        linkMade = false;
    }
    {
        std::lock_guard lock(mutex);
        outbound.clear();
    }
    inbound.clear();
    started = false;
}

void Engine::Impl::HangUp() {
    std::unique_lock lock(mutex);
    if (!serving) return;
    hangUpAsked = true;
    // The engine thread itself is the one that drops the line; it must not wait for itself.
    if (OnEngineThread()) return;
    Wake();
    changed.wait(lock, [this] { return !serving; });
}

void Engine::Impl::Wake() {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// Inside a hand-over the terminal answers at the instant the byte arrived, so the wake-up delay
// of this thread does not lengthen the exchange.
Ns Engine::Impl::SendBase() const {
    return OnEngineThread() && sendBase >= 0 ? sendBase : MonotonicNs();
}

bool Engine::Impl::HangUpAsked() const {
    std::lock_guard lock(mutex);
    return hangUpAsked;
}

void Engine::Impl::Send(std::span<const std::uint8_t> bytes) {
    const bool engine = OnEngineThread();
    const Ns base = SendBase();
    {
        std::lock_guard lock(mutex);
        // A line being hung up takes nothing more.
        if (hangUpAsked) return;
        const Faults f = std::exchange(faults, Faults{});
        if (f.stallNs > 0) outbound.push_back(OutItem{OutItem::kHold, 0, 0, base, f.stallNs});
        for (std::uint8_t b : f.noise)
            outbound.push_back(OutItem{OutItem::kByte, b, 0, base, 0});
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (std::find(f.drops.begin(), f.drops.end(), i) != f.drops.end()) continue;
            std::uint8_t b = bytes[i];
            for (const auto& [index, bit] : f.flips) {
                if (index == i) b = static_cast<std::uint8_t>(b ^ (1u << bit));
            }
            outbound.push_back(OutItem{OutItem::kByte, b, 0, base, 0});
            if (std::find(f.duplicates.begin(), f.duplicates.end(), i) != f.duplicates.end()) {
                outbound.push_back(OutItem{OutItem::kByte, b, 0, base, 0});
            }
        }
    }
    if (!engine) Wake();
}

void Engine::Impl::Hold(std::uint32_t us) {
    const bool engine = OnEngineThread();
    const Ns base = SendBase();
    {
        std::lock_guard lock(mutex);
        if (hangUpAsked) return;
        outbound.push_back(OutItem{OutItem::kHold, 0, 0, base, static_cast<Ns>(us) * kNsPerUs});
    }
    if (!engine) Wake();
}

void Engine::Impl::SetBaud(std::uint32_t baud) {
    {
        std::lock_guard lock(mutex);
        outbound.push_back(OutItem{OutItem::kBaud, 0, baud, 0, 0});
    }
    if (!OnEngineThread()) Wake();
}

// The byte as its sender put it on the line; when garbled, the far end saw Scramble(byte).
WireEvent Engine::Impl::EventAt(char direction, std::uint8_t byte, bool garbled, Ns at) const {
    return {static_cast<std::uint64_t>((at - startNs) / kNsPerUs), direction, byte, garbled};
}

void Engine::Impl::Record(char direction, std::uint8_t byte, bool garbled, Ns at) {
    std::lock_guard lock(mutex);
    Place(EventAt(direction, byte, garbled, at));
}

// Bytes are stamped with their time on the line, which after a pause of this thread can be
// earlier than a byte handled before them; the transcript stays in line order.
void Engine::Impl::Place(const WireEvent& event) {
    auto at = transcript.end();
    while (at != transcript.begin() && std::prev(at)->timeUs > event.timeUs)
        --at;
    transcript.insert(at, event);
}

void Engine::Impl::Run() {
    engineThread = std::this_thread::get_id();
    // Without this the kernel may defer each wake-up by its default 50 us slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        if (stopAsked || HangUpAsked()) break;
        if (!ReadLine()) break;
        if (MonotonicNs() >= nextRateCheck) CheckToolRate();
        DeliverDue();
        // A personality may have hung up while it handled a byte: what is queued stays unsent.
        if (HangUpAsked()) break;
        WriteDue();
        WaitForWork();
    }
    DropLine();
}

// Closing the master hangs up every opener of the slave: poll() gives POLLHUP, writes fail
// with EIO. A stop does the same, so a tool still attached notices the terminal went away.
void Engine::Impl::DropLine() {
    CloseFd(master);
    CloseFd(slave);
    {
        std::lock_guard lock(mutex);
        serving = false;
    }
    changed.notify_all();
}

bool Engine::Impl::ReadLine() {
    std::uint8_t buffer[1024];
    std::vector<std::uint8_t> got;
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO means no slave is open, which cannot happen while we hold ours: treat the line
        // as gone rather than spin on it.
        if (n < 0 && errno != EAGAIN) return false;
        break;
    }
    if (got.empty()) return true;

    const Ns now = MonotonicNs();
    // The tool sets its rate before it writes, so the rate read now is the one they left at.
    CheckToolRate();
    const std::uint32_t rate = toolBaud;
    const Ns byteNs = options.pace ? ByteNs(rate != 0 ? rate : terminalBaud.load()) : 0;
    for (std::uint8_t b : got) {
        lastArrival = std::max(now, lastArrival) + byteNs;
        inbound.push_back({b, lastArrival, rate});
    }
    return true;
}

void Engine::Impl::CheckToolRate() {
    nextRateCheck = MonotonicNs() + kRateCheckNs;
    const std::uint32_t rate = ReadRate(slave);
    if (toolBaud.exchange(rate) != rate) personality->OnLineChange(*this);
}

void Engine::Impl::DeliverDue() {
    while (!inbound.empty() && inbound.front().due <= MonotonicNs()) {
        const InItem item = inbound.front();
        inbound.pop_front();
        const bool garbled = item.sentAt != terminalBaud;
        // Unpaced, a byte arrives when it was read: the line's clock, not this thread's.
        sendBase = item.due;
        Record('>', item.byte, garbled, sendBase);
        deliverRate = item.sentAt;
        personality->OnByte(garbled ? Scramble(item.byte) : item.byte, *this);
        sendBase = -1;
        deliverRate = 0;
        if (HangUpAsked()) return;
    }
}

// When the head of the outbound queue is due; nothing when the queue is empty or the line is
// full. Only the engine thread pops, so the head stays put between the lock and its use.
std::optional<Ns> Engine::Impl::OutboundDue() {
    if (waitWritable) return std::nullopt;
    std::lock_guard lock(mutex);
    if (outbound.empty()) return std::nullopt;
    const OutItem& head = outbound.front();
    if (head.kind != OutItem::kByte) return head.base;
    if (!headDue) {
        const Ns byteNs = options.pace ? ByteNs(terminalBaud) : 0;
        headDue = std::max(head.base, lastDeparture) + byteNs;
    }
    return headDue;
}

void Engine::Impl::WriteDue() {
    for (;;) {
        const std::optional<Ns> due = OutboundDue();
        if (!due) return;
        OutItem head;
        {
            std::lock_guard lock(mutex);
            head = outbound.front();
        }
        auto pop = [this] {
            std::lock_guard lock(mutex);
            outbound.pop_front();
            headDue.reset();
        };
        if (head.kind == OutItem::kHold) {
            lastDeparture = std::max(lastDeparture, head.base) + head.holdNs;
            pop();
            continue;
        }
        if (head.kind == OutItem::kBaud) {
            // Everything before it has been written at its due time, i.e. has left the wire.
            terminalBaud = head.baud;
            pop();
            continue;
        }
        if (*due > MonotonicNs()) return;

        CheckToolRate();
        const bool garbled = toolBaud != terminalBaud;
        const std::uint8_t out = garbled ? Scramble(head.byte) : head.byte;
        // Written and recorded under one lock, so a byte the tool has read is always already
        // in the transcript.
        ssize_t n = 0;
        Ns left = *due;
        {
            std::lock_guard lock(mutex);
            const Ns wrote = MonotonicNs();
            n = ::write(master, &out, 1);
            if (heldByReader && wrote - *due > kResyncNs) left = wrote;
            if (n == 1) Place(EventAt('<', head.byte, garbled, left));
        }
        if (n != 1) {
            if (n < 0 && errno == EINTR) continue;
            // The tool's receive buffer is full: hold the byte until it reads.
            if (n < 0 && errno == EAGAIN) {
                waitWritable = true;
                heldByReader = true;
                return;
            }
            pop();
            continue;
        }
        heldByReader = false;
        lastDeparture = left;
        pop();
    }
}

void Engine::Impl::WaitForWork() {
    const std::optional<Ns> out = OutboundDue();
    std::optional<Ns> next = out;
    if (!inbound.empty()) next = std::min(next.value_or(kNever), inbound.front().due);

    const Ns now = MonotonicNs();
    if (next && *next <= now) return;
    if (next && *next - now <= kPollMarginNs) {
        // Only a byte to the tool is seen from outside; an arrival just has to keep its order.
        SleepUntil(*next, out && *out == *next);
        return;
    }

    const Ns until = std::min(next ? *next - kPollMarginNs : kNever, nextRateCheck);
    const timespec timeout = ToTimespec(std::max<Ns>(0, until - now));
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (waitWritable ? POLLOUT : 0)), 0},
                     {wakeFd, POLLIN, 0}};
    if (ppoll(fds, 2, &timeout, nullptr) <= 0) return;
    if (fds[0].revents & POLLOUT) waitWritable = false;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
    }
}

// Wake-ups come late by a machine-dependent few tens of microseconds. For a departure the
// sleep ends early by about that much and the rest is waited out on the clock, so the byte
// leaves on time without spinning for more than kMaxLeadNs.
void Engine::Impl::SleepUntil(Ns deadline, bool precise) {
    const Ns target = precise ? deadline - wakeLead : deadline;
    if (target > MonotonicNs()) {
        const timespec at = ToTimespec(target);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const Ns late = std::min(MonotonicNs() - target, kMaxLeadNs);
        wakeLate += (late - wakeLate) / 16;
        wakeLead = std::clamp(wakeLate * 3 / 2, Ns{0}, kMaxLeadNs);
    }
    if (!precise) return;
    while (MonotonicNs() < deadline) {
    }
}

Engine::Engine(std::unique_ptr<Personality> personality, EngineOptions options)
    : impl_(std::make_unique<Impl>(std::move(personality), std::move(options))) {}

Engine::~Engine() {
    Stop();
}

bool Engine::Start(std::string* error) {
    return impl_->Start(error);
}

void Engine::Stop() {
    impl_->Stop();
}

const std::string& Engine::PortPath() const {
    return impl_->portPath;
}

const std::string& Engine::SlavePath() const {
    return impl_->slavePath;
}

std::uint32_t Engine::TerminalBaud() const {
    return impl_->terminalBaud;
}

std::uint32_t Engine::ToolBaud() const {
    return impl_->toolBaud;
}

void Engine::InjectNoise(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(impl_->mutex);
    auto& noise = impl_->faults.noise;
    noise.insert(noise.end(), bytes.begin(), bytes.end());
}

void Engine::FlipBit(std::size_t byteIndex, int bit) {
    if (bit < 0 || bit > 7) return;
    std::lock_guard lock(impl_->mutex);
    impl_->faults.flips.emplace_back(byteIndex, bit);
}

void Engine::DropByte(std::size_t byteIndex) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.drops.push_back(byteIndex);
}

void Engine::DuplicateByte(std::size_t byteIndex) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.duplicates.push_back(byteIndex);
}

void Engine::Stall(std::uint32_t ms) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.stallNs += static_cast<Ns>(ms) * kNsPerMs;
}

void Engine::HangUp() {
    impl_->HangUp();
}

std::uint64_t Engine::NowUs() const {
    return static_cast<std::uint64_t>((MonotonicNs() - impl_->startNs) / kNsPerUs);
}

std::vector<WireEvent> Engine::Transcript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transcript;
}

void Engine::ClearTranscript() {
    std::lock_guard lock(impl_->mutex);
    impl_->transcript.clear();
}

}  // namespace dorvanes::sim
