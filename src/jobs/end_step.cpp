#include "jobs/end_step.h"

#include "boot/loader.h"
#include "common/job_host.h"
#include "link/terminal_link.h"
#include "monitor/session.h"

namespace dorvanes {

void ShowResult(ResultCode code, JobHost& host) {
    if (auto message = ResultMessage(code)) host.SetStatus(*message);
}

void EndMonitorJob(ResultCode code, MonitorSession& session) {
    JobContext& context = session.context;
    ShowResult(code, context.host);
    // A terminal that does not answer, or an operator who stopped, gets no more frames.
    if (code != result::NoReply && code != result::Stopped) EndDownload(session);
    context.stopRequested.store(0);
    session.link.LinkClose();
    // A closing window must not be touched any more.
    if (!context.closing.load()) context.host.EnableControls();
}

ResultCode LoaderEndJob(ResultCode code, LoaderSession& session) {
    JobContext& context = session.context;
    // A failure is shown at once; success only once the loader has taken the end frame, so a
    // refused end never follows "Download Ok !".
    if (code != result::Ok) ShowResult(code, context.host);
    if (code != result::NoReply && code != result::Stopped && LoaderEnd(session) != result::Ok) {
        code = result::PosStopLoading;
        ShowResult(code, context.host);
    } else if (code == result::Ok) {
        ShowResult(code, context.host);
    }
    context.stopRequested.store(0);
    session.link.LinkClose();
    if (!context.closing.load()) context.host.EnableControls();
    return code;
}

ResultCode EndWithoutSession(ResultCode code, JobContext& context, TerminalLink& link) {
    ShowResult(code, context.host);
    context.stopRequested.store(0);
    link.LinkClose();
    if (!context.closing.load()) context.host.EnableControls();
    return code;
}

}  // namespace dorvanes
