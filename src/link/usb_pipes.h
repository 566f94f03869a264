// The terminal's two bulk pipes as the USB link sees them. UsbLink (libusb) is the one the
// programs use; tests put a scripted pair of pipes in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dorvanes {

// "PIPE01" carries bytes to the terminal (bulk OUT), "PIPE00" from it (bulk IN).
enum class UsbPipe { Write, Read };

// Statuses as libusb numbers them, so the texts the operator sees carry libusb's own codes.
inline constexpr int kUsbOk = 0;
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorBusy = -6;
inline constexpr int kUsbErrorTimeout = -7;

// What one transfer did: its status and the bytes it moved. A transfer that timed out may still
// have moved some.
struct UsbTransfer {
    int status = kUsbOk;
    std::size_t count = 0;
};

class UsbPipes {
  public:
    virtual ~UsbPipes() = default;

    // One search for the terminal and one try at opening `pipe` on it: kUsbOk, or why not
    // (kUsbErrorNotFound: no terminal; kUsbErrorAccess: one this user may not open).
    virtual int OpenPipe(UsbPipe pipe) = 0;
    // True once the pipe is closed (also when it was); false when the close failed and may be
    // tried again.
    virtual bool ClosePipe(UsbPipe pipe) = 0;
    virtual bool IsPipeOpen(UsbPipe pipe) const = 0;
    // One transfer of all `bytes` to the terminal, given up after timeoutMs.
    virtual UsbTransfer Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) = 0;
    // One transfer of at most buf.size() bytes from the terminal, waiting at most waitMs.
    virtual UsbTransfer Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) = 0;
    // Where the open terminal sits ("bus 1 device 4, f055:0d05"), for the trace.
    virtual std::string Where() const { return {}; }
};

}  // namespace dorvanes
