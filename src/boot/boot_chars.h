// The character-level pieces every boot path shares: one character out or in, a text out, the
// time bytes take on the line, a failure that Stop turns into 28, and a percent on the status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace dorvanes {

class JobHost;
class TerminalLink;
struct LoaderSession;

// False when the link did not take it.
bool SendChar(TerminalLink& link, char c);
bool SendText(TerminalLink& link, std::string_view text);
// One character within `ms`, or nothing.
std::optional<std::uint8_t> ReceiveChar(TerminalLink& link, std::uint32_t ms);

// `code`, or 28 when it was the operator's Stop that cut the exchange short.
ResultCode FailWith(const LoaderSession& session, ResultCode code);

// Bytes written to the link leave it at the line's rate (115200) after the call has returned; a
// wait for the answer to them starts when they have gone.
std::uint32_t WireMs(std::size_t bytes);

// `format` (a "%d%%" text) on the status line and the percent as progress. A percent past 100
// (a loader reporting an error) is shown as 100: the text never passes it.
void ShowPercent(JobHost& host, const char* format, int percent);

}  // namespace dorvanes
