// The window's application list built from the terminal's directory, and the Refresh and Delete
// jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/job_context.h"
#include "common/result.h"
#include "jobs/download_job.h"
#include "monitor/directory.h"
#include "monitor/session.h"

namespace dorvanes {

class LzariEncoder;
class TerminalLink;

inline constexpr char kErrorAppMarker[] = "Error APP -";

// What the status line says when a job meets a damaged application table, and after a rebuild.
inline constexpr char kAppTableDamagedText[] = "POS application table is damaged!";
inline constexpr char kAppTableRebuiltText[] = "POS application table rebuilt!";
inline constexpr char kAppTableIntactText[] = "POS application table is not damaged!";

// `text` without trailing spaces, as names are compared everywhere.
std::string TrimTrailingSpaces(const std::string& text);

// The list line that shows `name` (both compared without trailing spaces), or -1.
int FindListLine(const AppDirectory& dir, const std::string& name);

// "Reading application data...", reads the directory, rebuilds the list and selects line
// `selectIndex`. An application whose program is not complete is listed as "Error APP -<slot>",
// so it can be deleted or replaced. A failed read leaves `dir` and the host's list as they were;
// a damaged application table is also explained in a message box.
ResultCode ListApplications(MonitorSession& session, int variant, int selectIndex,
                            AppDirectory& dir);

// Up to `rounds` of MonitorHandshake and ("Verifying ...") IdentifyTerminal; a failed handshake
// ends at once, otherwise the last identification's result is returned.
ResultCode HandshakeAndIdentify(MonitorSession& session, int rounds);

// A session on the job's port and rate, on the Application tab (USB allowed).
MonitorSession SessionForJob(const DownloadJob& job, TerminalLink& link, JobContext& context,
                             LzariEncoder* encoder);

// The Refresh button's job: identify the terminal, list its applications, end the session.
// When the application table is damaged it asks whether to rebuild it from the programs on the
// terminal (RepairAppTableJob's way out) and, on Yes, does so and lists again.
ResultCode ListApplicationsJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                               TerminalLink& link, LzariEncoder* encoder = nullptr);

// Rebuilds a damaged application table from the program files on the terminal, keeping the
// installed applications (RebuildAppTable), then lists them. A table that is not damaged is
// left as it is. `report`, when given, receives what was registered and what was left out.
ResultCode RepairAppTableJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                             TerminalLink& link, LzariEncoder* encoder = nullptr,
                             TableRebuild* report = nullptr);

// The Delete button's job for list line `listIndex` of the last listing: removes the
// application's parameter files, its program file and its "SysPara" slot, then lists again.
ResultCode DeleteApplicationJob(const DownloadJob& job, JobContext& context, int listIndex,
                                AppDirectory& dir, TerminalLink& link,
                                LzariEncoder* encoder = nullptr);

}  // namespace dorvanes
