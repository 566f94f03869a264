// A Transport that plays a script on a virtual clock: bytes become readable at given times,
// actions (such as pressing Stop) run when the clock passes their time, the line can hang up
// and opens or writes can fail. Everything the link does to it is recorded.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "link/transport.h"

namespace dorvanes::test {

class ScriptedTransport final : public Transport {
  public:
    struct Opened {
        std::string device;
        std::uint32_t baud;
    };
    struct Written {
        std::vector<std::uint8_t> bytes;
        std::uint32_t timeoutMs;
        std::uint64_t atMs;
    };

    explicit ScriptedTransport(VirtualClock& clock) : clock_(clock) {}

    // --- the script ---

    // The bytes become readable at virtual time atMs.
    void Arrive(std::uint64_t atMs, const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes)
            Insert(atMs, b);
    }
    // Runs `action` once, when a read waits past atMs (a real poll does not wake for it).
    void At(std::uint64_t atMs, std::function<void()> action) {
        actions_.push_back({atMs, std::move(action)});
        std::stable_sort(actions_.begin(), actions_.end(),
                         [](const Action& a, const Action& b) { return a.atMs < b.atMs; });
    }
    // From atMs on, reads fail as a hung-up line does, with `error`.
    void HangUpAt(std::uint64_t atMs, int error = EIO) {
        hangUpAtMs_ = atMs;
        hangUpError_ = error;
    }
    // The next Open returns `error` and leaves the transport closed.
    void FailNextOpen(int error) { openError_ = error; }
    // Called with the bytes of every successful write, so a scripted peer can answer them.
    std::function<void(std::span<const std::uint8_t>)> onWrite;

    // The write with this index (counting every Write call from 0) fails with `error`.
    void FailWrite(std::size_t index, int error = EIO) {
        failingWrites_.insert(index);
        writeError_ = error;
    }

    // --- what happened ---

    std::vector<Opened> opens;
    int closes = 0;
    std::vector<Written> writes;  // successful and failed writes alike, in order
    std::vector<std::uint32_t> purges;
    int reads = 0;

    std::size_t Unread() const { return bytes_.size(); }
    bool HungUp() const { return hangUpAtMs_ && clock_.NowMs() >= *hangUpAtMs_; }

    // --- Transport ---

    int Open(const std::string& device, std::uint32_t baud) override {
        opens.push_back({device, baud});
        if (openError_) {
            const int e = *std::exchange(openError_, std::nullopt);
            lastError_ = e;
            return e;
        }
        if (HungUp()) hangUpAtMs_.reset();  // a reopened line starts afresh
        open_ = true;
        return 0;
    }
    void Close() override {
        ++closes;
        open_ = false;
    }
    bool IsOpen() const override { return open_; }

    bool Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override {
        const std::size_t index = writes.size();
        writes.push_back({{bytes.begin(), bytes.end()}, timeoutMs, clock_.NowMs()});
        if (!open_) return Fail(EBADF);
        if (failingWrites_.count(index) != 0) return Fail(writeError_);
        if (onWrite) onWrite(bytes);
        return true;
    }

    int Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override {
        ++reads;
        if (!open_) return FailRead(EBADF);
        const std::uint64_t deadline = clock_.NowMs() + waitMs;
        for (;;) {
            RunDueActions();
            if (HungUp()) return FailRead(hangUpError_);
            if (const std::size_t n = TakeArrived(buf); n > 0) return static_cast<int>(n);
            const std::uint64_t next = NextWake();
            if (next > deadline) {
                clock_.Advance(deadline - clock_.NowMs());
                RunDueActions();
                return static_cast<int>(TakeArrived(buf));
            }
            clock_.Advance(next - clock_.NowMs());
        }
    }

    void Purge(std::uint32_t flags) override {
        purges.push_back(flags);
        if ((flags & kPurgeRxClear) == 0) return;
        const std::uint64_t now = clock_.NowMs();
        while (!bytes_.empty() && bytes_.front().first <= now)
            bytes_.pop_front();
    }

    int LastError() const override { return lastError_; }

  private:
    struct Action {
        std::uint64_t atMs;
        std::function<void()> run;
    };

    void Insert(std::uint64_t atMs, std::uint8_t b) {
        auto pos =
            std::upper_bound(bytes_.begin(), bytes_.end(), atMs,
                             [](std::uint64_t t, const std::pair<std::uint64_t, std::uint8_t>& e) {
                                 return t < e.first;
                             });
        bytes_.insert(pos, {atMs, b});
    }

    std::size_t TakeArrived(std::span<std::uint8_t> buf) {
        const std::uint64_t now = clock_.NowMs();
        std::size_t n = 0;
        while (n < buf.size() && !bytes_.empty() && bytes_.front().first <= now) {
            buf[n++] = bytes_.front().second;
            bytes_.pop_front();
        }
        return n;
    }

    void RunDueActions() {
        while (!actions_.empty() && actions_.front().atMs <= clock_.NowMs()) {
            auto run = std::move(actions_.front().run);
            actions_.erase(actions_.begin());
            run();
        }
    }

    // The earliest future time at which something happens on the line or in the script.
    std::uint64_t NextWake() const {
        std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
        if (!bytes_.empty()) next = std::min(next, bytes_.front().first);
        if (!actions_.empty()) next = std::min(next, actions_.front().atMs);
        if (hangUpAtMs_) next = std::min(next, *hangUpAtMs_);
        return std::max(next, clock_.NowMs() + 1);
    }

    bool Fail(int error) {
        lastError_ = error;
        return false;
    }
    int FailRead(int error) {
        lastError_ = error;
        return -1;
    }

    VirtualClock& clock_;
    bool open_ = false;
    int lastError_ = 0;
    std::deque<std::pair<std::uint64_t, std::uint8_t>> bytes_;
    std::vector<Action> actions_;
    std::optional<std::uint64_t> hangUpAtMs_;
    int hangUpError_ = EIO;
    std::optional<int> openError_;
    std::set<std::size_t> failingWrites_;
    int writeError_ = EIO;
};

}  // namespace dorvanes::test
