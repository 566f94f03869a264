// dorvanes-cli's `convert`: a ".dwn" S-record file into the ".bin" the download would make.
#pragma once

#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

Outcome RunConvert(const std::string& dwnPath, Console& con);

void AddConvertCommand(CommandRegistry& commands);

}  // namespace dorvanes::cli
