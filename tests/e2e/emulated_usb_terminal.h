// A terminal attached by USB, for the real libusb: umockdev emulates the device at the usbdevfs
// level (descriptors in its sysfs, the ioctls a libusb client makes answered here), and the
// bulk pipes carry bytes to and from the virtual terminal's engine over its pseudo-terminal.
// Programs started with ClientEnvironment() (libumockdev-preload) see the device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/provisioning.h"
#include "sim/engine.h"

namespace dorvanes::test {

struct EmulatedUsbOptions {
    UsbId id;                  // what the device descriptor says
    bool driverBound = false;  // a kernel driver holds the interface until the tool detaches it
    // After this many bytes from the tool, the device is gone: every later call fails with
    // ENODEV, as after an unplug. 0: never.
    std::size_t unplugAfterBytes = 0;
};

class EmulatedUsbTerminal {
  public:
    // `engine` must be started; its line is driven at the terminal's own rate, as a USB link has
    // none of its own.
    EmulatedUsbTerminal(sim::Engine& engine, EmulatedUsbOptions options);
    ~EmulatedUsbTerminal();
    EmulatedUsbTerminal(const EmulatedUsbTerminal&) = delete;
    EmulatedUsbTerminal& operator=(const EmulatedUsbTerminal&) = delete;

    // False, with the reason in Error(), when the emulation could not be set up.
    bool Ok() const;
    std::string Error() const;

    // NAME=VALUE entries a client process needs to see the device.
    std::vector<std::string> ClientEnvironment() const;

    // What the client did to the device, in order: "claim 0", "release 0", "detach 0",
    // "attach 0", and any request the emulation does not serve ("unserved ioctl 0x...").
    std::vector<std::string> Events() const;
    // Bytes the tool sent, and the bulk transfers it submitted, each way.
    std::size_t BytesFromTool() const;
    std::size_t OutTransfers() const;
    std::size_t InTransfers() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dorvanes::test
