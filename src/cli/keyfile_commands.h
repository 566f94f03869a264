// dorvanes-cli's `keyfile create` and `keyfile list`: key files written (or added to) as the key
// generator writes them, and read as the key download would.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"

namespace dorvanes::cli {

// A new key file of the keys given; with `add`, the keys OUT holds and the keys given, a key
// given replacing the one at its index, as the key generator adds to a file it opened. Either
// way an existing OUT that is not a key file is refused and left as it is.
Outcome RunKeyfileCreate(const std::string& outPath, const std::vector<std::string>& keySpecs,
                         bool add, Console& con);
Outcome RunKeyfileList(const std::string& path, Console& con);

// "INDEX=HEX16": an index 1..100 and exactly 16 hexadecimal digits; nullopt otherwise.
struct KeySpec {
    int index = 0;
    std::array<std::uint8_t, 8> key{};
};
std::optional<KeySpec> ParseKeySpec(std::string_view text);

void AddKeyfileCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
