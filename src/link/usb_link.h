// The terminal's bulk pipes through libusb-1.0: the terminal is the first device whose VID:PID is
// on the list, its interface with one bulk OUT and one bulk IN endpoint is claimed (a kernel
// driver bound to it is detached, and attached again at close).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/provisioning.h"
#include "link/usb_pipes.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace dorvanes {

class UsbLink final : public UsbPipes {
  public:
    // `ids`: the terminals to look for; empty: those of usb-ids.txt.
    explicit UsbLink(std::vector<UsbId> ids = {});
    ~UsbLink() override;
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    int OpenPipe(UsbPipe pipe) override;
    bool ClosePipe(UsbPipe pipe) override;
    bool IsPipeOpen(UsbPipe pipe) const override;
    UsbTransfer Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override;
    UsbTransfer Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override;
    std::string Where() const override { return where_; }

  private:
    int Attach();  // one search: the terminal found, opened and its interface claimed
    int Claim(libusb_device* device, libusb_device_handle* handle);
    bool Release();  // the interface given back, the driver attached again, the handle closed

    std::vector<UsbId> ids_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    int interface_ = -1;
    std::uint8_t endpointOut_ = 0;
    std::uint8_t endpointIn_ = 0;
    bool detached_ = false;
    bool writeOpen_ = false;
    bool readOpen_ = false;
    std::string where_;
};

// A terminal on the bus, for `dorvanes-cli ports`.
struct UsbTerminal {
    int bus = 0;
    int address = 0;
    UsbId id;
    int openStatus = kUsbOk;  // kUsbErrorAccess: this user may not open it
};

// Every device on the bus whose VID:PID is on `ids` (empty: usb-ids.txt).
std::vector<UsbTerminal> EnumerateUsbTerminals(const std::vector<UsbId>& ids = {});

// libusb's name for a status ("LIBUSB_ERROR_ACCESS").
std::string UsbStatusName(int status);

}  // namespace dorvanes
