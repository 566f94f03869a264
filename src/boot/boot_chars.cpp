/*
 * Small helpers the boot steps share: one-byte and text sends that report whether the link took
 * anything, a timed one-byte receive, a failure code that Stop overrides, a line-time estimate and
 * a clamped progress display.
 */
#include "boot/boot_chars.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "boot/loader.h"
#include "common/job_host.h"
#include "link/terminal_link.h"

namespace dorvanes {

bool SendChar(TerminalLink& link, char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return link.LinkSend(std::span(&byte, 1)) != 0;
}

bool SendText(TerminalLink& link, std::string_view text) {
    return link.LinkSend(
               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) != 0;
}

std::optional<std::uint8_t> ReceiveChar(TerminalLink& link, std::uint32_t ms) {
    std::uint8_t c = 0;
    if (link.LinkReceive(std::span(&c, 1), ms) != 1) return std::nullopt;
    return c;
}

ResultCode FailWith(const LoaderSession& session, ResultCode code) {
    return session.context.StopRequested() ? result::Stopped : code;
}

std::uint32_t WireMs(std::size_t bytes) {
    // Counts ten bits per byte and rounds up to whole milliseconds: 200 bytes at 115200 give
    // 2,000,000/115200 ≈ 17.4, so 18.
    return static_cast<std::uint32_t>((bytes * 10 * 1000 + kLoaderBaud - 1) / kLoaderBaud);
}

void ShowPercent(JobHost& host, const char* format, int percent) {
    char text[64];
    // The 64-byte buffer cuts a longer text short.
    std::snprintf(text, sizeof text, format, std::clamp(percent, 0, 100));
    host.SetStatus(text);
    host.SetProgress(std::clamp(percent, 0, 100));
}

}  // namespace dorvanes
