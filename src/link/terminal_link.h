// The one link to the terminal every protocol step goes through, over the serial port or USB.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "jobs/download_job.h"
#include "jobs/job_context.h"
#include "link/port_names.h"
#include "link/transport.h"

namespace dorvanes {

class WireTrace;

class TerminalLink {
  public:
    // `serial` defaults to a SerialLink; tests hand in a scripted transport.
    TerminalLink(JobContext& context, PortTable ports, std::unique_ptr<Transport> serial = nullptr);
    ~TerminalLink();
    TerminalLink(const TerminalLink&) = delete;
    TerminalLink& operator=(const TerminalLink&) = delete;

    // The USB transport, when one exists; without it "Use USB" opens nothing.
    void SetUsbTransport(std::unique_ptr<Transport> usb);
    void SetTrace(WireTrace* trace) { trace_ = trace; }

    // Opens the serial port by name ("COMn" or a device path) at `baud`, 8N1. 1 or 0; on
    // failure the operator has been shown why.
    int LinkOpen(const std::string& portName, std::uint32_t baud, std::uint8_t byteSize = 8,
                 std::uint8_t parity = 0, std::uint8_t stopBits = 0);
    // As LinkOpen, but over USB when the operator chose it and the job is the Application tab's.
    // A failed serial open also writes "Open serial port[%s] failed !" into the status line.
    int LinkConnect(const std::string& portName, std::uint32_t baud, bool useUsb, JobTab tab,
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
    JobContext& Context() { return context_; }
    const PortTable& Ports() const { return ports_; }

  private:
    Transport* Active();

    JobContext& context_;
    PortTable ports_;
    std::unique_ptr<Transport> serial_;
    std::unique_ptr<Transport> usb_;
    bool usbActive_ = false;
    bool failed_ = false;  // a hang-up or read failure was reported once already
    WireTrace* trace_ = nullptr;
};

}  // namespace dorvanes
