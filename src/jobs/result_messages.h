// The status-line message of each result code.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace dorvanes {

// The status-line text for a code; empty for 25, whose link-open message must stay visible.
std::optional<std::string> ResultMessage(ResultCode code);

// Replaces the status line with the code's message (code 25 leaves it as it is).
void ShowResult(ResultCode code, std::string& statusLine);

}  // namespace dorvanes
