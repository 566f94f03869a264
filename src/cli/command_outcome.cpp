/*
 * Gives every command the same ending. WriteOutcome prints either the report object, with the exit
 * status and closing line added as `result` and `message`, or the closing line alone, and prints
 * nothing when there is no closing line. Finish builds that Outcome. Field and Grouped make the
 * text-mode report lines, and Printable escapes file-derived text before either mode shows it.
 */
#include "cli/command_outcome.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "formats/bytes.h"
#include "jobs/result_messages.h"

namespace dorvanes::cli {

using nlohmann::json;

void WriteOutcome(Console& con, Outcome outcome) {
    // A usage error carries no final line, so stdout stays empty in both modes.
    if (!outcome.finalLine) return;
    if (con.json) {
        outcome.report["result"] = outcome.exitCode;
        outcome.report["message"] = *outcome.finalLine;
        // Every string is ASCII already; the handler only guards against a slip.
        con.out << outcome.report.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else {
        con.out << *outcome.finalLine << '\n';
    }
    con.out.flush();
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Only bytes 0x20 to 0x7E pass through; a tab becomes the four characters \x09.
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

Outcome Finish(json& doc, ResultCode code, std::optional<std::string> finalLine) {
    // An explicit line wins even when it is empty; otherwise the result's message is used, or an
    // empty string when the code has none.
    return Outcome{code, finalLine ? *finalLine : ResultMessage(code).value_or(std::string()),
                   std::move(doc)};
}

void Field(Console& con, std::string_view label, std::string_view value, std::size_t column) {
    if (con.json) return;
    std::string padded(label);
    // Pads to `column` but always leaves at least one space: with 14, "Input:" is padded to 14
    // characters, while a 16-character label gets one space.
    padded.resize(std::max(padded.size() + 1, column), ' ');
    con.out << padded << value << '\n';
}

std::string Grouped(std::uint64_t n) {
    return GroupThousands(std::to_string(n));
}

}  // namespace dorvanes::cli
