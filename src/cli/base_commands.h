// dorvanes-cli's `base read` and `base write`: the Q14-S1 base station's parameters, as the
// "Set Q14-S1's Base" dialog reads and writes them. Each run is a new opening of the dialog.
#pragma once

#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

// What `base write` was told; an empty text was not given.
struct BaseWriteOptions {
    std::string usage;  // nac, remote, test, default
    std::string setup;  // 9600, 19200, 57600, 115200
    std::string mode;   // sync, async
    std::string modemBaud;
    std::string format;  // 8N1 ... 7O1
};

Outcome RunBaseRead(const GlobalOptions& options, Console& con);
Outcome RunBaseWrite(const GlobalOptions& options, const BaseWriteOptions& write, Console& con);

void AddBaseCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
