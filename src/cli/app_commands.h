// dorvanes-cli's `app list` and `app delete`: the window's Refresh and Delete jobs run on the
// console.
#pragma once

#include <string>

#include "cli/link_commands.h"
#include "cli/offline_commands.h"

namespace dorvanes::cli {

// Lists the terminal's applications: position (from 1), slot and name, or with --json every
// field of their information records.
Outcome RunAppList(const GlobalOptions& options, Console& con);

// Lists the applications, then deletes the one at `target`: a position from 1, or a name
// matched as the list shows it (trailing spaces removed).
Outcome RunAppDelete(const GlobalOptions& options, const std::string& target, Console& con);

}  // namespace dorvanes::cli
