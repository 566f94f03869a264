// dorvanes-cli's `param show`, `param set` and `param delete`: parameter files read and written
// as the parameter file editor does, so a file set here is the file the editor saves.
#pragma once

#include <string>
#include <vector>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

// Every record the file holds, in order.
Outcome RunParamShow(const std::string& path, Console& con);
// "NAME=CONTENT" each: the content of every record of that name replaced, or a record appended;
// a missing file is created.
Outcome RunParamSet(const std::string& path, const std::vector<std::string>& assignments,
                    Console& con);
// Every record of each name removed; later records move up.
Outcome RunParamDelete(const std::string& path, const std::vector<std::string>& names,
                       Console& con);

void AddParamCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
