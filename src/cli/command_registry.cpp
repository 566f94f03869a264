/*
 * Registers the options every command shares and dispatches to the subcommand the parser marked.
 * AddGlobalOptions binds each option to a GlobalOptions field and attaches validators, one of
 * which accepts only COMn=PATH port mappings. CommandRegistry pairs subcommands with handlers
 * through Add. After CLI11 has parsed the command line, Run calls the handler of the first pair
 * whose subcommand was parsed.
 */
#include "cli/command_registry.h"

#include <CLI/CLI.hpp>
#include <optional>
#include <string_view>

#include "formats/file_io.h"
#include "formats/provisioning.h"

namespace dorvanes::cli {

namespace {

// "COMn=PATH" with n 1..32 and a non-empty path; nullopt otherwise.
struct PortMapping {
    int comNumber = 0;
    std::string path;
};
std::optional<PortMapping> ParsePortMapping(std::string_view text) {
    auto eq = text.find('=');
    // Rejects a text with no '=' or with '=' as its last character, so the mapped path is never
    // empty.
    if (eq == std::string_view::npos || eq + 1 >= text.size()) return std::nullopt;
    std::string name = ToLowerAscii(text.substr(0, eq));
    // The name is compared in lower case, so "COM3" and "com3" both pass; a length of 4 or 5
    // leaves room for one or two characters after "com".
    if (name.size() < 4 || name.size() > 5 || name.compare(0, 3, "com") != 0) return std::nullopt;
    PortMapping map;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "com12=/dev/ttyS1" the digits give 1*10+2 = 12, which passes the 1 to 32 check
        // below.
        map.comNumber = map.comNumber * 10 + (c - '0');
    }
    if (map.comNumber < 1 || map.comNumber > 32) return std::nullopt;
    map.path = std::string(text.substr(eq + 1));
    return map;
}

}  // namespace

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
    app.add_option("--port", g.port, "Serial port: COMn or a device path");
    // The accepted rates are exactly the entries of kBaudRates, copied into a vector for IsMember.
    std::vector<std::uint32_t> rates(dorvanes::kBaudRates.begin(), dorvanes::kBaudRates.end());
    app.add_option("--baud", g.baud, "Baud rate")->check(CLI::IsMember(rates));
    app.add_flag("--usb", g.usb,
                 "Run the app commands over the terminal's own USB link (its two bulk pipes, "
                 "through libusb) instead of a serial port; so does UseUsb in the settings file "
                 "without --port. The terminal is the first device whose VID:PID is in the "
                 "built-in usb-ids.txt or given with --usb-id. With none attached (or one this "
                 "user may not open: see docs/HARDWARE.md) the command ends with \"ERROR: Can't "
                 "open USB device\" on stderr and exit status 25. driver and sysinit keep the "
                 "serial port. A USB-serial adapter is a serial port: use --port");
    app.add_option("--usb-id", g.usbIds,
                   "The terminal's USB VID:PID in hex (repeatable), instead of usb-ids.txt")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A CLI11 validator accepts by returning an empty string; any other string is the
                // error message shown.
                return dorvanes::ParseUsbId(text) ? std::string() : "expected VID:PID in hex";
            },
            "VID:PID"));
    app.add_option("--port-map", g.portMaps, "Map a port name to a device: COMn=PATH (repeatable)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return ParsePortMapping(text) ? std::string()
                                              : "expected COMn=PATH with n from 1 to 32";
            },
            "COMn=PATH"));
    // capture_default_str makes the help text show the default settings path.
    app.add_option("--settings", g.settings, "Settings file (read only)")->capture_default_str();
    app.add_option("--trace", g.trace, "Write the bytes exchanged with the terminal to FILE");
    app.add_flag("--json", g.json,
                 "Machine-readable output: stdout is exactly one JSON document (one line) "
                 "holding the command's report, \"result\" (the exit status) and \"message\" "
                 "(the last line otherwise printed); status texts stay on stderr, and a usage "
                 "error (64) prints nothing on stdout");
}

void CommandRegistry::Add(CLI::App* command, Handler handler) {
    handlers_.emplace_back(command, std::move(handler));
}

Outcome CommandRegistry::Run(const GlobalOptions& options, Console& con) const {
    for (const auto& [command, handler] : handlers_) {
        // Handlers are checked in the order they were added, and only the first parsed command
        // runs.
        if (command->parsed()) return handler(options, con);
    }
    // No subcommand was parsed: the exit status is 64 and there is no final line, so WriteOutcome
    // prints nothing.
    return Outcome{kUsageExit, std::nullopt};
}

}  // namespace dorvanes::cli
