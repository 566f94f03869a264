// What every dorvanes-cli command shares: where it writes, how it ends, and the report lines and
// closing line of the commands that work on files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvanes::cli {

// Exit status for a command line that cannot be run as written.
inline constexpr int kUsageExit = 64;

// Where a command reports: `out` for what it reports, `err` for messages as they happen.
struct Console {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
};

// How a command ended: its exit status, the last line for stdout (none after a usage error) and
// what it reports under --json.
struct Outcome {
    int exitCode = 0;
    std::optional<std::string> finalLine;
    nlohmann::json report = nlohmann::json::object();  // the command's own fields
};

// Ends stdout: under --json exactly one document, the report with `result` and `message`;
// otherwise the final line. Nothing after a usage error.
void WriteOutcome(Console& con, Outcome outcome);

// File-derived text made safe for a terminal and for JSON: printable ASCII kept, every other
// byte written as \xNN.
std::string Printable(std::string_view text);

// Ends a command with its report and the line that closes stdout: the result's message unless
// `finalLine` says otherwise.
Outcome Finish(nlohmann::json& doc, ResultCode code,
               std::optional<std::string> finalLine = std::nullopt);

// A report line in text mode; JSON mode carries the same facts in its document instead.
void Field(Console& con, std::string_view label, std::string_view value, std::size_t column = 14);

// A byte count with its thousands grouped.
std::string Grouped(std::uint64_t n);

}  // namespace dorvanes::cli
