// dorvanes-cli's `settings show`: every field of the settings file, read and never written.
#pragma once

#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

Outcome RunSettingsShow(const std::string& path, Console& con);

void AddSettingsCommand(CommandRegistry& commands);

}  // namespace dorvanes::cli
