// The one link to the terminal every protocol step goes through, over the serial port or USB.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/clock.h"
#include "link/port_names.h"
#include "link/transport.h"
#include "link/usb_pipes.h"
#include "link/usb_stage.h"

namespace dorvanes {

class WireTrace;

// What went wrong on the link, as it happens. The link itself never speaks to the operator; the
// job that owns it decides what each of these means to a person.
class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // The port name maps to no device (error ENOENT), or the device would not open (errno).
    virtual void OpenFailed(const std::string& portName, int error) = 0;
    // A connect over the serial port failed, after OpenFailed.
    virtual void ConnectFailed(const std::string& portName) = 0;
    // The terminal's pipes did not open after every search; `status` says why the last try
    // failed (kUsbErrorNotFound: no terminal; kUsbErrorAccess: this user may not open it).
    virtual void UsbOpenFailed(int status) = 0;
    // The bytes after a request's first could not be written.
    virtual void SendFailed() = 0;
    // A read failed or the line hung up (errno-style code); reported once per open link.
    virtual void ReceiveFailed(int error) = 0;
    // A read of the USB read pipe failed with libusb `status` after `received` bytes; the read
    // pipe is closed.
    virtual void UsbReceiveFailed(int status, std::size_t received) = 0;
};

class TerminalLink {
  public:
    // Waits take their time from `clock` and end early once `stop` is set. `serial` defaults to
    // a SerialLink; tests hand in a scripted transport.
    TerminalLink(Clock& clock, const std::atomic<std::uint32_t>& stop, PortTable ports,
                 std::unique_ptr<Transport> serial = nullptr);
    ~TerminalLink();
    TerminalLink(const TerminalLink&) = delete;
    TerminalLink& operator=(const TerminalLink&) = delete;

    // The terminal's USB pipes, when there are any; without them "Use USB" opens nothing.
    void SetUsbPipes(std::unique_ptr<UsbPipes> usb);
    void SetTrace(WireTrace* trace) { trace_ = trace; }
    // Where failures are reported; none: they are only returned.
    void SetEvents(LinkEvents* events) { events_ = events; }

    // Opens the serial port by name ("COMn" or a device path) at `baud`, 8N1. 1 or 0; on
    // failure OpenFailed says why.
    int LinkOpen(const std::string& portName, std::uint32_t baud, std::uint8_t byteSize = 8,
                 std::uint8_t parity = 0, std::uint8_t stopBits = 0);
    // As LinkOpen, but over USB when `useUsb` (the job decides whether USB applies to it).
    // A failed serial open is also reported as ConnectFailed.
    int LinkConnect(const std::string& portName, std::uint32_t baud, bool useUsb,
                    std::uint8_t byteSize = 8, std::uint8_t parity = 0, std::uint8_t stopBits = 0);
    // 1 on success (also for no bytes), 0 on failure.
    int LinkSend(std::span<const std::uint8_t> bytes);
    // Bytes received, 0 .. buf.size(): returns when all came, at the timeout (measured from the
    // start of the call), or with 0 as soon as StopRequested is seen (within 10 ms).
    std::uint32_t LinkReceive(std::span<std::uint8_t> buf, std::uint32_t timeoutMs);
    void LinkPurge(std::uint32_t flags);
    void LinkClose();

    bool UsbActive() const { return usbActive_; }
    bool IsOpen() const;
    const PortTable& Ports() const { return ports_; }

  private:
    Transport* Active();
    // The USB side of the operations above.
    int UsbOpenPipes();
    int UsbWrite(std::span<const std::uint8_t> bytes);
    std::uint32_t UsbRead(std::span<std::uint8_t> buf, std::uint32_t emptyReadBudget);
    void UsbClosePipe(UsbPipe pipe);
    void UsbClose();

    bool StopRequested() const { return stop_.load(std::memory_order_relaxed) != 0; }

    Clock& clock_;
    const std::atomic<std::uint32_t>& stop_;
    LinkEvents* events_ = nullptr;
    PortTable ports_;
    std::unique_ptr<Transport> serial_;
    std::unique_ptr<UsbPipes> usb_;
    UsbStage stage_;
    bool usbActive_ = false;
    bool failed_ = false;  // a hang-up or read failure was reported once already
    WireTrace* trace_ = nullptr;
};

}  // namespace dorvanes
