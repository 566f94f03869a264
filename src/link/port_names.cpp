/*
 * Lists the system's tty devices through libudev, keeps those with hardware behind them (USB
 * adapters, and UARTs whose kernel type is known), labels each and sorts them by device path with
 * numbers compared by value. PortTable then gives these devices the names COM1 to COM32:
 * /dev/ttyS<n> takes COM<n + 1>, and the rest fill the lowest free numbers in the order of their
 * by-id link, or of their device path when they have none. Overrides go on top of a built table
 * and take the description of a device it already maps. Resolve turns a COM name into a device
 * path and passes any other text through unchanged.
 */
#include "link/port_names.h"

#include <libudev.h>
#include <linux/serial.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

namespace dorvanes {

namespace {

constexpr std::string_view kLegacyPrefix = "/dev/ttyS";
constexpr std::string_view kByIdPrefix = "/dev/serial/by-id/";

// The unref function is a template argument, so each unique_ptr alias releases its libudev object
// on every return path, early returns included.
template <typename T, T* (*Unref)(T*)>
struct UdevDeleter {
    void operator()(T* p) const { Unref(p); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter<udev, udev_unref>>;
using EnumeratePtr =
    std::unique_ptr<udev_enumerate, UdevDeleter<udev_enumerate, udev_enumerate_unref>>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter<udev_device, udev_device_unref>>;

// libudev returns null for a missing property; an empty string lets callers treat it as "try the
// next source".
std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

// Only blanks are cut; an all-blank text becomes empty, because erase(0, npos) clears it and npos
// + 1 wraps to 0.
std::string Trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// udev's ID_VENDOR / ID_MODEL have blanks replaced by underscores.
std::string Unmangled(std::string s) {
    // Every underscore becomes a blank before trimming, so "USB_Serial_" gives "USB Serial".
    std::replace(s.begin(), s.end(), '_', ' ');
    return Trimmed(std::move(s));
}

// Both parts empty gives an empty name, which UsbDescription takes as a reason to fall back.
std::string JoinNames(const std::string& vendor, const std::string& model) {
    if (vendor.empty()) return model;
    if (model.empty()) return vendor;
    return vendor + " " + model;
}

// Digits only, no sign or blank; nullopt otherwise (or when the value is absurdly long).
std::optional<int> Number(std::string_view digits) {
    // At most four digits keeps the value at or below 9999, so it cannot overflow; "0012" gives
    // 12.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// n for "/dev/ttyS<n>", else nullopt.
std::optional<int> LegacyIndex(const std::string& device) {
    // "/dev/ttyS3" gives 3; "/dev/ttyS" (no digits) and "/dev/ttySAC0" give nullopt.
    if (device.compare(0, kLegacyPrefix.size(), kLegacyPrefix) != 0) return std::nullopt;
    return Number(std::string_view(device).substr(kLegacyPrefix.size()));
}

// The PORT_* values come from linux/serial.h; any other type gives an empty name, so Describe
// falls back to the driver's name.
std::string UartName(int type) {
    switch (type) {
        case PORT_8250:
            return "8250 UART";
        case PORT_16450:
            return "16450 UART";
        case PORT_16550:
            return "16550 UART";
        case PORT_16550A:
            return "16550A UART";
        case PORT_CIRRUS:
            return "Cirrus UART";
        case PORT_16650:
            return "16650 UART";
        case PORT_16650V2:
            return "16650V2 UART";
        case PORT_16750:
            return "16750 UART";
        case PORT_STARTECH:
            return "Startech UART";
        case PORT_16C950:
            return "16C950 UART";
        case PORT_16654:
            return "16654 UART";
        case PORT_16850:
            return "16850 UART";
        default:
            return {};
    }
}

// DEVLINKS is a blank-separated list; the first by-id link is returned, or an empty string when
// there is none.
std::string ByIdLink(udev_device* dev) {
    std::string links = Text(udev_device_get_property_value(dev, "DEVLINKS"));
    std::size_t pos = 0;
    while (pos < links.size()) {
        std::size_t end = links.find(' ', pos);
        if (end == std::string::npos) end = links.size();
        std::string link = links.substr(pos, end - pos);
        if (link.compare(0, kByIdPrefix.size(), kByIdPrefix) == 0) return link;
        pos = end + 1;
    }
    return {};
}

// Sources in turn: the database names, then udev's ID_VENDOR and ID_MODEL, then the USB device's
// sysfs strings, and last the parent's driver name.
std::string UsbDescription(udev_device* dev, udev_device* parent) {
    std::string name =
        JoinNames(Text(udev_device_get_property_value(dev, "ID_VENDOR_FROM_DATABASE")),
                  Text(udev_device_get_property_value(dev, "ID_MODEL_FROM_DATABASE")));
    if (!name.empty()) return name;
    name = JoinNames(Unmangled(Text(udev_device_get_property_value(dev, "ID_VENDOR"))),
                     Unmangled(Text(udev_device_get_property_value(dev, "ID_MODEL"))));
    if (!name.empty()) return name;
    // Without the udev database the USB device's own strings are still in sysfs.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        name = JoinNames(Trimmed(Text(udev_device_get_sysattr_value(usb, "manufacturer"))),
                         Trimmed(Text(udev_device_get_sysattr_value(usb, "product"))));
        if (!name.empty()) return name;
    }
    return Text(udev_device_get_driver(parent));
}

// A tty worth offering, or nullopt: USB adapters, and UARTs the kernel found hardware behind
// (the 8250 driver registers placeholder ttyS ports of type unknown).
std::optional<SerialDevice> Describe(udev_device* dev) {
    const char* node = udev_device_get_devnode(dev);
    udev_device* parent = udev_device_get_parent(dev);
    // A tty with no node, no parent device or no file in /dev is dropped.
    if (!node || !parent || access(node, F_OK) != 0) return std::nullopt;

    SerialDevice out;
    out.device = node;
    out.stablePath = ByIdLink(dev);
    const std::string bus = Text(udev_device_get_subsystem(parent));
    if (bus == "usb-serial" || bus == "usb") {
        out.description = UsbDescription(dev, parent);
        return out;
    }
    // A missing or non-numeric "type" attribute drops the port, in the same way as PORT_UNKNOWN.
    auto type = Number(Trimmed(Text(udev_device_get_sysattr_value(dev, "type"))));
    if (!type || *type == PORT_UNKNOWN) return std::nullopt;
    out.description = UartName(*type);
    if (out.description.empty()) out.description = Text(udev_device_get_driver(parent));
    if (out.description.empty()) out.description = "serial port";
    return out;
}

// Orders "/dev/ttyS2" before "/dev/ttyS10".
bool NaturalLess(const std::string& a, const std::string& b) {
    // Each run of digits is compared by value once its leading zeros are stripped: the shorter run
    // is smaller, and runs of equal length compare as text. "ttyS2" against "ttyS10" compares "2"
    // with "10" and is less. When all compared parts match, the text with the shorter remainder is
    // less, and equal texts give false.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = a.find_first_not_of("0123456789", i);
            std::size_t ej = b.find_first_not_of("0123456789", j);
            if (ei == std::string::npos) ei = a.size();
            if (ej == std::string::npos) ej = b.size();
            std::string_view na = std::string_view(a).substr(i, ei - i);
            std::string_view nb = std::string_view(b).substr(j, ej - j);
            na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
            nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The by-id path is preferred because it names the adapter, not the order in which it was plugged
// in.
std::string OrderKey(const SerialDevice& d) {
    return d.stablePath.empty() ? d.device : d.stablePath;
}

}  // namespace

std::vector<SerialDevice> EnumerateSerialDevices() {
    std::vector<SerialDevice> found;
    UdevPtr ctx(udev_new());
    // A failed udev step yields an empty list rather than an error.
    if (!ctx) return found;
    EnumeratePtr scan(udev_enumerate_new(ctx.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0)
        return found;

    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
        DevicePtr dev(udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(entry)));
        if (!dev) continue;
        if (auto d = Describe(dev.get())) found.push_back(std::move(*d));
    }
    // Sorted by device path; FromDevices sorts the non-ttyS devices again by OrderKey.
    std::sort(found.begin(), found.end(), [](const SerialDevice& a, const SerialDevice& b) {
        return NaturalLess(a.device, b.device);
    });
    return found;
}

std::optional<int> ParseComName(std::string_view name) {
    // Four or five characters: "COM" in any case followed by one or two digits, which must fall in
    // 1..32; "com07" gives 7.
    if (name.size() < 4 || name.size() > 5) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if ((name[i] | 0x20) != "com"[i]) return std::nullopt;
    }
    auto n = Number(name.substr(3));
    if (!n || *n < 1 || *n > static_cast<int>(kPortNameCount)) return std::nullopt;
    return n;
}

PortTable PortTable::FromDevices(const std::vector<SerialDevice>& devices) {
    PortTable table;
    std::set<std::string> seen;
    std::vector<const SerialDevice*> others;
    for (const auto& d : devices) {
        // The first entry for a device path wins; later duplicates and empty paths are skipped.
        if (d.device.empty() || !seen.insert(d.device).second) continue;
        auto n = LegacyIndex(d.device);
        // ttyS0..ttyS31 map to COM1..COM32; ttyS32 and higher join the other devices.
        if (n && *n < static_cast<int>(kPortNameCount)) {
            table.byNumber_[*n + 1] = d;
        } else {
            others.push_back(&d);
        }
    }
    // Ordered by what stays the same when adapters are plugged in another order.
    std::stable_sort(others.begin(), others.end(),
                     [](const SerialDevice* a, const SerialDevice* b) {
                         return NaturalLess(OrderKey(*a), OrderKey(*b));
                     });
    // `next` only moves upward, skipping names already held: with ttyS0 on COM1, two adapters get
    // COM2 and COM3. Devices left over once COM32 is passed get no name.
    int next = 1;
    for (const SerialDevice* d : others) {
        while (next <= static_cast<int>(kPortNameCount) && table.byNumber_.count(next) != 0)
            ++next;
        if (next > static_cast<int>(kPortNameCount)) break;
        table.byNumber_[next] = *d;
    }
    return table;
}

bool PortTable::AddOverride(std::string_view assignment) {
    const std::size_t eq = assignment.find('=');
    // The text needs an "=" with something after it; "COM3=" is refused.
    if (eq == std::string_view::npos || eq + 1 >= assignment.size()) return false;
    auto n = ParseComName(assignment.substr(0, eq));
    if (!n) return false;
    Override(*n, std::string(assignment.substr(eq + 1)));
    return true;
}

void PortTable::Override(int comNumber, const std::string& path) {
    // A number outside 1..32 or an empty path is ignored without a word.
    if (comNumber < 1 || comNumber > static_cast<int>(kPortNameCount) || path.empty()) return;
    SerialDevice mapped{path, {}, {}};
    // A path naming a device that was found keeps that device's description.
    for (const auto& [number, d] : byNumber_) {
        if (d.device == path || (!d.stablePath.empty() && d.stablePath == path)) {
            mapped.stablePath = d.stablePath;
            mapped.description = d.description;
            break;
        }
    }
    // Any earlier entry for this name is replaced, and the same device may then appear under two
    // names.
    byNumber_[comNumber] = std::move(mapped);
}

std::optional<std::string> PortTable::Resolve(const std::string& name) const {
    auto n = ParseComName(name);
    // Any text that is not a COM name in 1..32, such as "/dev/ttyUSB0" or "COM40", comes back
    // unchanged as a path.
    if (!n) return name;
    auto it = byNumber_.find(*n);
    // A COM name in range that nothing maps gives nullopt.
    if (it == byNumber_.end()) return std::nullopt;
    return it->second.device;
}

std::vector<PortEntry> PortTable::Entries() const {
    std::vector<PortEntry> out;
    out.reserve(byNumber_.size());
    // std::map keeps the keys in numeric order, so COM2 comes before COM10.
    for (const auto& [number, d] : byNumber_)
        out.push_back(PortEntry{"COM" + std::to_string(number), d});
    return out;
}

}  // namespace dorvanes
