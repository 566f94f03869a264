// dorvanes-cli's `app list` and `app delete`: the window's Refresh and Delete jobs run on the
// console.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

// Lists the terminal's applications: position (from 1), slot and name, or with --json every
// field of their information records.
Outcome RunAppList(const GlobalOptions& options, Console& con);

// Rebuilds a damaged application table ("SysPara") from the programs on the terminal, keeping
// the installed applications; reports what was registered and what was left out, then lists them.
Outcome RunAppRepair(const GlobalOptions& options, Console& con);

// Lists the applications, then deletes the one at `target`: a position from 1, or a name
// matched as the list shows it (trailing spaces removed).
Outcome RunAppDelete(const GlobalOptions& options, const std::string& target, Console& con);

inline constexpr std::size_t kMaxListedFiles = 4;
inline constexpr std::size_t kMaxSerialPart1 = 8;
inline constexpr std::size_t kMaxSerialPart2 = 23;

// What `app download` was told to send; an empty path or list leaves its row unchecked.
struct AppDownloadOptions {
    std::string app;  // a program (.bin, .dwn) or a configuration list (.txt)
    std::string font;
    std::vector<std::string> params;
    std::vector<std::string> keys;
    std::vector<std::string> serial;  // empty, or the two serial number texts
    bool rebuild = false;
    bool deleteFiles = false;
    std::optional<std::string> owner;  // the parameter files' application: position or name
    std::string passwordFile;
};

// The Application tab's Download: rebuild, programs, font, serial numbers, parameter files and
// key files in one session. Reports the next serial numbers when they were written.
Outcome RunAppDownload(const GlobalOptions& options, const AppDownloadOptions& download,
                       Console& con);

// `app` with `list`, `delete`, `repair` and `download`.
void AddAppCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
