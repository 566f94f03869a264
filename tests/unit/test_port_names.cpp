// COM names for serial devices: the fixed legacy numbers, the stable order of the others,
// overrides from the command line, and the names that are not COM names at all.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/port_names.h"

namespace dorvanes {
namespace {

using Devices = std::vector<SerialDevice>;

// "COM1=/dev/ttyS0 COM2=..." for a table, so a whole mapping compares in one line.
std::string Layout(const PortTable& table) {
    std::string out;
    for (const auto& e : table.Entries()) {
        if (!out.empty()) out += ' ';
        out += e.name + "=" + e.device.device;
    }
    return out;
}

TEST(PortTable, MapsDevicesToComNames) {
    const SerialDevice s0{"/dev/ttyS0", "", "16550A UART"};
    const SerialDevice s1{"/dev/ttyS1", "", "16550A UART"};
    const SerialDevice s4{"/dev/ttyS4", "", "16550A UART"};
    const SerialDevice s31{"/dev/ttyS31", "", "16550A UART"};
    const SerialDevice s32{"/dev/ttyS32", "", "16550A UART"};
    // The by-id names sort the opposite way round to the kernel's numbering.
    const SerialDevice usb0{"/dev/ttyUSB0", "/dev/serial/by-id/usb-Zeta_Cable-if00-port0", "Zeta"};
    const SerialDevice usb1{"/dev/ttyUSB1", "/dev/serial/by-id/usb-Alpha_Cable-if00-port0",
                            "Alpha"};
    const SerialDevice acm2{"/dev/ttyACM2", "", "cdc_acm"};
    const SerialDevice acm10{"/dev/ttyACM10", "", "cdc_acm"};

    struct Case {
        const char* what;
        Devices devices;
        std::string layout;
    };
    const std::vector<Case> cases = {
        {"nothing found", {}, ""},
        {"legacy ports keep their numbers, gaps stay", {s4, s0}, "COM1=/dev/ttyS0 COM5=/dev/ttyS4"},
        {"others fill the lowest free names", {usb0, s1}, "COM1=/dev/ttyUSB0 COM2=/dev/ttyS1"},
        {"stable path decides the order, not the kernel's number",
         {usb0, usb1},
         "COM1=/dev/ttyUSB1 COM2=/dev/ttyUSB0"},
        {"device path orders devices without a stable path, numbers naturally",
         {acm10, acm2},
         "COM1=/dev/ttyACM2 COM2=/dev/ttyACM10"},
        {"a stable path and a device path compare as they are",
         {acm2, usb0},
         "COM1=/dev/ttyUSB0 COM2=/dev/ttyACM2"},
        {"ttyS31 is COM32; ttyS32 is an ordinary device",
         {s31, s32},
         "COM1=/dev/ttyS32 COM32=/dev/ttyS31"},
        {"the same device twice is listed once",
         {s0, s0, acm2},
         "COM1=/dev/ttyS0 COM2=/dev/ttyACM2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Layout(PortTable::FromDevices(c.devices)), c.layout);
        // The order the devices were found in must not matter.
        Devices reversed(c.devices.rbegin(), c.devices.rend());
        EXPECT_EQ(Layout(PortTable::FromDevices(reversed)), c.layout);
    }
}

TEST(PortTable, MoreDevicesThanNamesDropsTheLast) {
    Devices devices;
    for (int i = 0; i < 40; ++i)
        devices.push_back({"/dev/ttyUSB" + std::to_string(i), "", ""});
    devices.push_back({"/dev/ttyS9", "", "16550A UART"});
    PortTable table = PortTable::FromDevices(devices);
    auto entries = table.Entries();
    ASSERT_EQ(entries.size(), kPortNameCount);
    EXPECT_EQ(entries.front().name, "COM1");
    EXPECT_EQ(entries.back().name, "COM32");
    // The legacy port keeps its name although it came last.
    EXPECT_EQ(table.Resolve("COM10"), "/dev/ttyS9");
    EXPECT_EQ(table.Resolve("COM11"), "/dev/ttyUSB9");
    EXPECT_EQ(table.Resolve("COM32"), "/dev/ttyUSB30");
}

TEST(PortTable, EntriesCarryTheDeviceDetails) {
    const SerialDevice usb{"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_X-if00-port0",
                           "FTDI FT232R USB UART"};
    auto entries = PortTable::FromDevices({usb}).Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "COM1");
    EXPECT_EQ(entries[0].device.device, usb.device);
    EXPECT_EQ(entries[0].device.stablePath, usb.stablePath);
    EXPECT_EQ(entries[0].device.description, usb.description);
}

TEST(PortTable, OverridesReplaceOrAddNames) {
    const SerialDevice s0{"/dev/ttyS0", "", "16550A UART"};
    const SerialDevice usb{"/dev/ttyUSB0", "/dev/serial/by-id/usb-Cable-if00-port0", "Cable"};
    PortTable table = PortTable::FromDevices({s0, usb});
    ASSERT_EQ(Layout(table), "COM1=/dev/ttyS0 COM2=/dev/ttyUSB0");

    EXPECT_TRUE(table.AddOverride("COM1=/dev/pts/5"));
    EXPECT_TRUE(table.AddOverride("com7=/dev/ttyACM0"));
    EXPECT_TRUE(table.AddOverride("Com32=relative/path"));
    EXPECT_TRUE(table.AddOverride("COM9=/dev/serial/by-id/usb-Cable-if00-port0"));
    EXPECT_EQ(Layout(table),
              "COM1=/dev/pts/5 COM2=/dev/ttyUSB0 COM7=/dev/ttyACM0"
              " COM9=/dev/serial/by-id/usb-Cable-if00-port0 COM32=relative/path");

    auto entries = table.Entries();
    // A replaced name forgets the old device's description; a path naming a known device
    // (here by its stable path) takes that device's.
    EXPECT_EQ(entries[0].device.description, "");
    EXPECT_EQ(entries[3].device.description, "Cable");
    EXPECT_EQ(entries[3].device.stablePath, usb.stablePath);

    // The last override of a name wins.
    EXPECT_TRUE(table.AddOverride("COM1=/dev/pts/6"));
    EXPECT_EQ(table.Resolve("COM1"), "/dev/pts/6");

    // Override() itself ignores numbers outside the table and empty paths.
    table.Override(0, "/dev/null");
    table.Override(33, "/dev/null");
    table.Override(3, "");
    EXPECT_EQ(table.Entries().size(), 5u);
}

TEST(PortTable, RefusesMalformedOverrides) {
    PortTable table;
    for (const char* text :
         {"COM3=", "COM0=/dev/ttyS0", "COM33=/dev/ttyS0", "COM=/dev/ttyS0", "COMx=/dev/ttyS0",
          "=/dev/ttyS0", "COM3", "/dev/ttyS0", "", "COM 3=/dev/ttyS0", "COM-1=/dev/ttyS0",
          "LPT1=/dev/lp0", "COM123=/dev/ttyS0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(table.AddOverride(text));
    }
    EXPECT_TRUE(table.Entries().empty());
    // Only the first '=' separates: the path may hold another.
    EXPECT_TRUE(table.AddOverride("COM4=/tmp/a=b"));
    EXPECT_EQ(table.Resolve("COM4"), "/tmp/a=b");
}

TEST(PortTable, ResolvesNamesAndPaths) {
    PortTable table = PortTable::FromDevices({{"/dev/ttyS2", "", "16550A UART"}});
    struct Case {
        const char* name;
        std::optional<std::string> device;
    };
    const std::vector<Case> cases = {
        {"COM3", "/dev/ttyS2"},
        {"com3", "/dev/ttyS2"},
        {"cOm03", "/dev/ttyS2"},
        {"COM1", std::nullopt},  // a COM name nothing is behind
        {"COM32", std::nullopt},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},  // a path is taken as it is
        {"/dev/serial/by-id/usb-X-if00", "/dev/serial/by-id/usb-X-if00"},
        {"COM33", "COM33"},  // not a COM name, so a (relative) path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.Resolve(c.name), c.device);
    }
}

TEST(ParseComName, AcceptsOnlyCom1ToCom32) {
    struct Case {
        const char* text;
        std::optional<int> number;
    };
    const std::vector<Case> cases = {
        {"COM1", 1},
        {"COM32", 32},
        {"com7", 7},
        {"CoM16", 16},
        {"COM09", 9},
        {"COM0", std::nullopt},
        {"COM00", std::nullopt},
        {"COM33", std::nullopt},
        {"COM99", std::nullopt},
        {"COM100", std::nullopt},
        {"COM", std::nullopt},
        {"COMx", std::nullopt},
        {"COM3x", std::nullopt},
        {"COM+3", std::nullopt},
        {"COM-3", std::nullopt},
        {" COM3", std::nullopt},
        {"COM3 ", std::nullopt},
        {"CON3", std::nullopt},
        {"", std::nullopt},
        {"/dev/ttyS0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseComName(c.text), c.number);
    }
}

}  // namespace
}  // namespace dorvanes
