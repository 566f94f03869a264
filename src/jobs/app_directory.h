// The window's application list built from the terminal's directory, and the Refresh and Delete
// jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/job_context.h"
#include "jobs/download_job.h"
#include "jobs/result.h"
#include "monitor/directory.h"
#include "monitor/session.h"

namespace dorvanes {

class LzariEncoder;
class TerminalLink;

inline constexpr char kErrorAppMarker[] = "Error APP -";

// `text` without trailing spaces, as names are compared everywhere.
std::string TrimTrailingSpaces(const std::string& text);

// The list line that shows `name` (both compared without trailing spaces), or -1.
int FindListLine(const AppDirectory& dir, const std::string& name);

// "Reading application data...", reads the directory, rebuilds the list and selects line
// `selectIndex`. A failed read leaves `dir` and the host's list as they were.
ResultCode ListApplications(MonitorSession& session, int variant, int selectIndex,
                            AppDirectory& dir);

// Up to `rounds` of MonitorHandshake and ("Verifying ...") IdentifyTerminal; a failed handshake
// ends at once, otherwise the last identification's result is returned.
ResultCode HandshakeAndIdentify(MonitorSession& session, int rounds);

// A session on the job's port and rate, on the Application tab (USB allowed).
MonitorSession SessionForJob(const DownloadJob& job, TerminalLink& link, JobContext& context,
                             LzariEncoder* encoder);

// The Refresh button's job: identify the terminal, list its applications, end the session.
ResultCode ListApplicationsJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                               TerminalLink& link, LzariEncoder* encoder = nullptr);

// The Delete button's job for list line `listIndex` of the last listing: removes the
// application's parameter files, its program file and its "SysPara" slot, then lists again.
ResultCode DeleteApplicationJob(const DownloadJob& job, JobContext& context, int listIndex,
                                AppDirectory& dir, TerminalLink& link,
                                LzariEncoder* encoder = nullptr);

}  // namespace dorvanes
