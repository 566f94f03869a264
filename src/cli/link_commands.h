// dorvanes-cli's link side: the port table and wire trace the commands that talk to a terminal
// are given, and the `ports` command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"
#include "formats/provisioning.h"
#include "link/port_names.h"
#include "link/wire_trace.h"

namespace dorvanes::cli {

// What a link command hands to its TerminalLink.
struct LinkSetup {
    PortTable ports;                   // the system's ports with the --port-map overrides
    std::unique_ptr<WireTrace> trace;  // open when --trace was given, else null
    std::vector<UsbId> usbIds;         // --usb-id; empty: usb-ids.txt
};

// nullopt when a --port-map is malformed or the trace file cannot be created; the reason has
// then been written to con.err and the command ends as a usage error.
std::optional<LinkSetup> MakeLinkSetup(const GlobalOptions& options, Console& con);

// Every COM name with its device and description.
Outcome RunPorts(const LinkSetup& setup, const std::vector<std::string>& portMaps, Console& con);

void AddPortsCommand(CommandRegistry& commands);

}  // namespace dorvanes::cli
