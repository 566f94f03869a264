// The USB link's receive stage: bytes read from the terminal's read pipe and not yet handed to
// a caller. A receive delivers exactly the bytes asked for or none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "link/usb_pipes.h"

namespace dorvanes {

class UsbStage {
  public:
    static constexpr std::size_t kSize = 1024;
    // The most one pipe read asks for.
    static constexpr std::size_t kPipeReadMax = 512;
    // How long one pipe read waits for the terminal before it counts as an empty read.
    static constexpr std::uint32_t kEmptyReadMs = 1;

    enum class Outcome { Delivered, NoData, Stopped, Failed };
    struct Result {
        Outcome outcome = Outcome::NoData;
        UsbTransfer failure;  // the failed pipe read, for Outcome::Failed
    };

    // Zeroed, nothing held (the pipes were just opened).
    void Empty();
    std::size_t Held() const { return count_; }

    // Fills `dest` from the stage, reading the pipe while the stage holds fewer bytes than
    // asked; bytes beyond the request stay for the next one. Gives up (NoData, the bytes held
    // kept) after the empty read numbered `emptyReadBudget` (counting from 0), and before any
    // pipe read once `stopped` says so. A request larger than the stage can never be met: NoData
    // at once, nothing read or lost.
    Result Read(UsbPipes& pipes, std::span<std::uint8_t> dest, std::uint32_t emptyReadBudget,
                const std::function<bool()>& stopped);

  private:
    std::array<std::uint8_t, kSize> buffer_{};
    std::size_t offset_ = 0;
    std::size_t count_ = 0;
};

}  // namespace dorvanes
