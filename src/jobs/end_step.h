// The end step of every job that talks to the monitor.
#pragma once

#include "jobs/result_messages.h"

namespace dorvanes {

class JobHost;
class TerminalLink;
struct JobContext;
struct LoaderSession;
struct MonitorSession;

// Writes the code's message into the status line (code 25 leaves the link's message there).
void ShowResult(ResultCode code, JobHost& host);

// Shows the result, ends the terminal's session (EndDownload) unless the terminal is not
// answering (255) or the operator stopped (28), clears StopRequested, closes the link and gives
// the controls back.
void EndMonitorJob(ResultCode code, MonitorSession& session);

// Unless the loader is not answering (255) or the operator stopped (28), sends the end frame: a
// refused one shows 10, which is then the job's result. A failure's message is shown before the
// end frame, "Download Ok !" only after the loader took it. Clears StopRequested, closes the link,
// gives the controls back. The job's final result.
ResultCode LoaderEndJob(ResultCode code, LoaderSession& session);

// A job that ends before a session began (a refused file, a failed handshake): shows the
// result, clears StopRequested, closes the link if it was opened, gives the controls back.
ResultCode EndWithoutSession(ResultCode code, JobContext& context, TerminalLink& link);

}  // namespace dorvanes
