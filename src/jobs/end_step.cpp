#include "jobs/end_step.h"

#include <array>
#include <cstdint>

#include "jobs/job_host.h"
#include "link/terminal_link.h"

namespace dorvanes {

namespace {

// The end-of-download frame: command 0x0E, no data.
constexpr std::array<std::uint8_t, 5> kEndDownloadFrame = {0x02, 0x0E, 0x00, 0x00, 0x0E};
constexpr std::uint32_t kEndFrameSettleMs = 20;

}  // namespace

void ShowResult(ResultCode code, JobHost& host) {
    if (auto message = ResultMessage(code)) host.SetStatus(*message);
}

void EndMonitorJob(ResultCode code, TerminalLink& link) {
    JobContext& context = link.Context();
    ShowResult(code, context.host);
    // A terminal that does not answer, or an operator who stopped, gets no more frames.
    if (code != result::NoReply && code != result::Stopped) {
        link.LinkPurge(kPurgeTxClear | kPurgeRxClear);
        link.LinkSend(kEndDownloadFrame);
        context.clock.SleepMs(kEndFrameSettleMs);
    }
    context.stopRequested.store(0);
    link.LinkClose();
    // A closing window must not be touched any more.
    if (!context.closing.load()) context.host.EnableControls();
}

}  // namespace dorvanes
