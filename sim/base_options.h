// dorvanes-sim's options for the base station personality.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "sim/base_personality.h"

namespace dorvanes::sim {

// What is typed for the base station and only read once the command line is parsed.
struct BaseTyped {
    std::string stored;  // 36 hexadecimal digits
};

void AddBaseOptions(CLI::App& app, BaseOptions& base, BaseTyped& typed);

// Applies what was typed; the usage error for a text its option does not take.
std::optional<CLI::ValidationError> ApplyBaseTyped(const BaseTyped& typed, BaseOptions& base);

}  // namespace dorvanes::sim
