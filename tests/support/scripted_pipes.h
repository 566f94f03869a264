// The terminal's USB pipes played from a script on a virtual clock: what each read of the read
// pipe brings, how opens, writes and closes go. Everything the link does to them is recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "link/usb_pipes.h"

namespace dorvanes::test {

class ScriptedPipes final : public UsbPipes {
  public:
    struct Written {
        std::vector<std::uint8_t> bytes;
        std::uint32_t timeoutMs;
    };
    struct PipeRead {
        std::size_t asked;  // the room the read offered
        std::uint32_t waitMs;
    };

    explicit ScriptedPipes(VirtualClock& clock) : clock_(clock) {}

    // --- the script ---

    // The next read of the read pipe brings `bytes` with `status` (a timeout may bring bytes
    // too). Reads beyond the script bring nothing: they wait their time and time out.
    void Bring(std::vector<std::uint8_t> bytes, int status = kUsbOk) {
        script_.push_back({status, std::move(bytes)});
    }
    // Every search finds nothing (kUsbErrorNotFound) or a terminal that will not open.
    int openStatus = kUsbOk;
    // Opens of the read pipe fail with this status while the write pipe opens.
    int readOpenStatus = kUsbOk;
    // The next `n` closes fail.
    int failingCloses = 0;
    // Writes report this instead of taking every byte, when set.
    std::function<UsbTransfer(std::span<const std::uint8_t>)> writeResult;
    // Runs after each read of the read pipe (a test presses Stop here).
    std::function<void()> afterRead;

    // --- what happened ---

    std::vector<std::uint64_t> searchTimes;  // the clock at each open attempt
    std::vector<UsbPipe> closeCalls;
    std::vector<Written> writes;
    std::vector<PipeRead> reads;

    // --- UsbPipes ---

    int OpenPipe(UsbPipe pipe) override {
        searchTimes.push_back(clock_.NowMs());
        const int status =
            pipe == UsbPipe::Read && openStatus == kUsbOk ? readOpenStatus : openStatus;
        if (status == kUsbOk) Flag(pipe) = true;
        return status;
    }
    bool ClosePipe(UsbPipe pipe) override {
        closeCalls.push_back(pipe);
        if (failingCloses > 0) {
            --failingCloses;
            return false;
        }
        Flag(pipe) = false;
        return true;
    }
    bool IsPipeOpen(UsbPipe pipe) const override {
        return pipe == UsbPipe::Write ? writeOpen_ : readOpen_;
    }
    UsbTransfer Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override {
        writes.push_back({{bytes.begin(), bytes.end()}, timeoutMs});
        return writeResult ? writeResult(bytes) : UsbTransfer{kUsbOk, bytes.size()};
    }
    UsbTransfer Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override {
        reads.push_back({buf.size(), waitMs});
        UsbTransfer t{kUsbErrorTimeout, 0};
        if (script_.empty()) {
            clock_.Advance(waitMs);
        } else {
            const Scripted s = std::move(script_.front());
            script_.pop_front();
            t.status = s.status;
            t.count = std::min(buf.size(), s.bytes.size());
            std::copy_n(s.bytes.begin(), t.count, buf.begin());
        }
        if (afterRead) afterRead();
        return t;
    }

  private:
    struct Scripted {
        int status;
        std::vector<std::uint8_t> bytes;
    };
    bool& Flag(UsbPipe pipe) { return pipe == UsbPipe::Write ? writeOpen_ : readOpen_; }

    VirtualClock& clock_;
    std::deque<Scripted> script_;
    bool writeOpen_ = false;
    bool readOpen_ = false;
};

}  // namespace dorvanes::test
