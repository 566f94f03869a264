/*
 * Builds the LinkSetup that terminal commands use and implements `ports`. MakeLinkSetup starts
 * from the system's port table, adds the parsed --usb-id values and --port-map overrides, and
 * opens the --trace file. It stops at the first bad input, with its reason on stderr. RunPorts
 * lists each COM entry and then the USB terminals found for the configured ids, as aligned text or
 * as one JSON document.
 */
#include "cli/link_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "jobs/result_messages.h"
#include "link/usb_link.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// Text mode's description for a name mapped on the command line to a device nothing is known of.
constexpr char kMappedHere[] = "(--port-map)";

// The terminals on USB, after the serial ports: "USB   bus 1 device 4  f055:0d05".
void ListUsbTerminals(const std::vector<UsbTerminal>& terminals, Console& con, json& doc) {
    doc["usb"] = json::array();
    for (const auto& t : terminals) {
        // Only an access error marks a terminal as not openable; any other open status is listed
        // as openable.
        const bool allowed = t.openStatus != kUsbErrorAccess;
        doc["usb"].push_back({{"bus", t.bus},
                              {"device", t.address},
                              {"id", FormatUsbId(t.id)},
                              {"may_open", allowed}});
        // JSON mode still fills the array but prints nothing.
        if (con.json) continue;
        con.out << "USB   bus " << t.bus << " device " << t.address << "  " << FormatUsbId(t.id);
        if (!allowed) con.out << "  (permission denied: see the udev rule in docs/HARDWARE.md)";
        con.out << '\n';
    }
}

}  // namespace

std::optional<LinkSetup> MakeLinkSetup(const GlobalOptions& options, Console& con) {
    LinkSetup setup{PortTable::FromSystem(), nullptr, {}};
    for (const auto& text : options.usbIds) {
        // A --usb-id that does not parse is passed over without a message.
        if (const auto id = ParseUsbId(text)) setup.usbIds.push_back(*id);
    }
    for (const auto& assignment : options.portMaps) {
        // The first override that AddOverride refuses ends setup.
        if (!setup.ports.AddOverride(assignment)) {
            con.err << "--port-map " << Printable(assignment)
                    << ": expected COMn=PATH with n from 1 to 32\n";
            return std::nullopt;
        }
    }
    if (!options.trace.empty()) {
        // errno is cleared first, so the value read right after construction belongs to opening
        // the trace file and not to an earlier call.
        errno = 0;
        auto trace = std::make_unique<WireTrace>(options.trace);
        const int error = errno;
        if (!trace->ok()) {
            con.err << "Cannot create the trace file " << Printable(options.trace);
            // When construction left errno at 0, only the path is given.
            if (error != 0) con.err << ": " << std::strerror(error);
            con.err << '\n';
            return std::nullopt;
        }
        setup.trace = std::move(trace);
    }
    return setup;
}

Outcome RunPorts(const LinkSetup& setup, const std::vector<std::string>& portMaps, Console& con) {
    std::set<int> mappedHere;
    for (const auto& assignment : portMaps) {
        // The name is the text before '=', or the whole text when there is no '='. Names that
        // ParseComName rejects are left out.
        if (auto n = ParseComName(std::string_view(assignment).substr(0, assignment.find('='))))
            mappedHere.insert(*n);
    }
    const auto entries = setup.ports.Entries();
    const std::string message = ResultMessage(result::Ok).value_or(std::string());

    json doc;
    doc["ports"] = json::array();
    for (const auto& e : entries) {
        doc["ports"].push_back({{"name", e.name},
                                {"device", Printable(e.device.device)},
                                {"stable_path", Printable(e.device.stablePath)},
                                {"description", Printable(e.device.description)}});
    }
    const std::vector<UsbTerminal> usb = EnumerateUsbTerminals(setup.usbIds);
    if (con.json) {
        ListUsbTerminals(usb, con, doc);
        return Outcome{result::Ok, message, std::move(doc)};
    }

    if (entries.empty()) con.out << "No serial ports found; map one with --port-map COMn=PATH\n";
    // The widest printable device name sets the column where descriptions start, two spaces past
    // it.
    std::size_t deviceWidth = 0;
    for (const auto& e : entries)
        deviceWidth = std::max(deviceWidth, Printable(e.device.device).size());
    for (const auto& e : entries) {
        std::string name = e.name;
        // Names up to COM32 have at most five characters, so padding to six keeps at least one
        // space before the device.
        name.resize(6, ' ');
        std::string device = Printable(e.device.device);
        std::string description = Printable(e.device.description);
        // A port mapped on this command line that has no description gets the kMappedHere marker.
        if (description.empty() && mappedHere.count(*ParseComName(e.name)) != 0)
            description = kMappedHere;
        // The device is padded only when a description follows, so no line ends in spaces.
        if (!description.empty()) device.resize(deviceWidth + 2, ' ');
        con.out << name << device << description << '\n';
    }
    ListUsbTerminals(usb, con, doc);
    return Outcome{result::Ok, message, std::move(doc)};
}

void AddPortsCommand(CommandRegistry& commands) {
    auto* ports = commands.App().add_subcommand(
        "ports",
        "List the port names COM1 ... COM32 with the devices behind them, then the terminals "
        "attached by USB (by usb-ids.txt or --usb-id)");
    commands.Add(ports, [](const GlobalOptions& g, Console& con) {
        // A failed setup has already written its reason to stderr, so the outcome carries no final
        // line.
        if (auto setup = MakeLinkSetup(g, con)) return RunPorts(*setup, g.portMaps, con);
        return Outcome{kUsageExit, std::nullopt};
    });
}

}  // namespace dorvanes::cli
