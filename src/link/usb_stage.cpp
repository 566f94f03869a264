#include "link/usb_stage.h"

#include <algorithm>
#include <cstring>

namespace dorvanes {

void UsbStage::Empty() {
    buffer_.fill(0);
    offset_ = 0;
    count_ = 0;
}

UsbStage::Result UsbStage::Read(UsbPipes& pipes, std::span<std::uint8_t> dest,
                                std::uint32_t emptyReadBudget,
                                const std::function<bool()>& stopped) {
    const std::size_t n = dest.size();
    if (n > kSize) return {};

    std::uint32_t emptyReads = 0;
    while (count_ < n) {
        if (stopped && stopped()) return {Outcome::Stopped, {}};
        // Held bytes move to the front, so the pipe read lands behind them rather than over them.
        if (offset_ != 0) {
            std::memmove(buffer_.data(), buffer_.data() + offset_, count_);
            offset_ = 0;
        }
        const std::size_t room = std::min(kPipeReadMax, kSize - count_);
        const UsbTransfer t = pipes.Read(std::span(buffer_).subspan(count_, room), kEmptyReadMs);
        // Bytes a transfer brought before its timeout are received bytes, not an empty read.
        const std::size_t got = std::min(t.count, room);
        count_ += got;
        if (t.status != kUsbOk && t.status != kUsbErrorTimeout) return {Outcome::Failed, t};
        if (got == 0) {
            if (emptyReads == emptyReadBudget) return {};
            ++emptyReads;
        }
    }

    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), n, dest.begin());
    offset_ += n;
    count_ -= n;
    if (count_ == 0) offset_ = 0;
    return {Outcome::Delivered, {}};
}

}  // namespace dorvanes
