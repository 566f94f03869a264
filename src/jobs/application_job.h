// The Application tab's Download: programs (one, or a configuration list), font library,
// serial numbers, parameter files and key files, in one monitor session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job_context.h"
#include "common/result.h"
#include "formats/app_image.h"
#include "jobs/app_directory.h"
#include "jobs/download_job.h"

namespace dorvanes {

class TerminalLink;
class LzariEncoder;

// The slot and list position the job works on; they survive from one job to the next.
struct ApplicationJobState {
    std::uint8_t currentAppNumber = 0;  // CurrentAppNumber
    int currentListIndex = 0;           // CurrentListIndex
    // The serial texts after IncrementSerialNumbers, for the window (and the settings file).
    std::string serialPart1;
    std::string serialPart2;
};

// What the job asks of the operator through the window (on its thread); both may be empty,
// in which case the request counts as cancelled.
struct ApplicationJobDialogs {
    // The list position of the application parameter files belong to; nullopt when cancelled.
    std::function<std::optional<int>(const AppDirectory&, int currentListIndex)> askOwner;
    // The super password; nullopt when cancelled.
    std::function<std::optional<std::string>()> askPassword;
};

// "ABC0099" -> "ABC0100"; a run of 9s rolls over to zeros of the same width; no trailing
// digits: unchanged.
std::string IncrementSerialText(const std::string& text);
// Whether IncrementSerialText(text) repeats a number already given: its digits roll over to
// zeros, or it has none to count. An empty text is never written, so it repeats nothing.
bool SerialIncrementRepeats(const std::string& text);

// A configuration list's lines: each the program file followed by its parameter files, relative
// names resolved against `folder` (the process's current directory is never changed).
std::vector<std::vector<std::string>> ParseConfigurationList(std::string_view text,
                                                             const std::string& folder);

// The directory entry holding an installed application named `name` (trailing spaces ignored on
// both sides) under the rules for an image of `kind`, or -1 when it counts as not installed.
int FindInstalledApplication(const AppDirectory& dir, const std::string& name, AppImageKind kind);

ResultCode ApplicationJob(const DownloadJob& job, JobContext& context, TerminalLink& link,
                          AppDirectory& directory, ApplicationJobState& state,
                          const ApplicationJobDialogs& dialogs, LzariEncoder* encoder = nullptr);

}  // namespace dorvanes
