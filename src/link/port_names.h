// The port names "COM1" ... "COM32" and the Linux serial devices behind them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {

inline constexpr std::size_t kPortNameCount = 32;

struct SerialDevice {
    std::string device;       // /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0, ...
    std::string stablePath;   // /dev/serial/by-id/... when there is one
    std::string description;  // maker and model, or the driver
};

// Serial devices that are really there, from libudev, in a stable order.
std::vector<SerialDevice> EnumerateSerialDevices();

struct PortEntry {
    std::string name;  // "COM3"
    SerialDevice device;
};

class PortTable {
  public:
    // COM names for the given devices: /dev/ttyS<n> keeps COM<n + 1>; the other devices take
    // the lowest free names in their stable order, so the same hardware maps the same way.
    static PortTable FromDevices(const std::vector<SerialDevice>& devices);
    static PortTable FromSystem() { return FromDevices(EnumerateSerialDevices()); }

    // "COMn=PATH" from the command line; false when the text is not of that form.
    bool AddOverride(std::string_view assignment);
    void Override(int comNumber, const std::string& path);

    // The device for "COMn" (any case), or a path given as it is; nullopt for an unmapped name.
    std::optional<std::string> Resolve(const std::string& name) const;
    // Every mapped name, COM1 first.
    std::vector<PortEntry> Entries() const;

  private:
    std::map<int, SerialDevice> byNumber_;  // 1..32
};

// "COM7" (any case) -> 7; nullopt when it is not a COM name from 1 to 32.
std::optional<int> ParseComName(std::string_view name);

}  // namespace dorvanes
