// dorvanes-cli's `info`: the application information of an image or of a ".dwn" file.
#pragma once

#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

// Shows the information of a ".bin" image, or of the image a ".dwn" file converts into.
Outcome RunInfo(const std::string& path, Console& con);

void AddInfoCommand(CommandRegistry& commands);

}  // namespace dorvanes::cli
