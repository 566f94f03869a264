// The end step of every job that talks to the monitor.
#pragma once

#include "jobs/result.h"

namespace dorvanes {

class JobHost;
struct MonitorSession;

// Writes the code's message into the status line (code 25 leaves the link's message there).
void ShowResult(ResultCode code, JobHost& host);

// Shows the result, ends the terminal's session (EndDownload) unless the terminal is not
// answering (255) or the operator stopped (28), clears StopRequested, closes the link and gives
// the controls back.
void EndMonitorJob(ResultCode code, MonitorSession& session);

}  // namespace dorvanes
