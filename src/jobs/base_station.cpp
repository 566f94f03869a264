/*
 * Runs base station read and write requests one at a time on a JobRunner worker, over a
 * TerminalLink and BaseSession the station owns. Read and Write hand a request to Start, whose
 * worker body runs it, reports a read's parameters, then shows the end and closes the link through
 * FinishBaseRequest. The closing flag that Close sets keeps every later call away from the host.
 */
#include "jobs/base_station.h"

#include <utility>

namespace dorvanes {

// steady_ is declared before context_, so it is already built when context_ binds to it because no
// clock was given.
BaseStation::BaseStation(JobHost& host, BaseStationOptions options)
    : context_(host, options.clock != nullptr ? *options.clock : steady_),
      events_(options.linkHost != nullptr ? *options.linkHost : host),
      link_(context_.clock, context_.stopRequested, std::move(options.ports),
            std::move(options.serial)),
      session_(link_, context_),
      runner_(context_) {
    link_.SetEvents(&events_);
    session_.rules = options.rules;
}

BaseStation::~BaseStation() {
    Close();
}

bool BaseStation::Read(const DownloadJob& job) {
    return Start(job, BaseReadRequest());
}

BaseStart BaseStation::Write(const DownloadJob& job, const BaseChoice& choice) {
    if (runner_.Running()) return BaseStart::Busy;
    std::optional<std::vector<std::uint8_t>> request = BuildBaseWrite(choice);
    if (!request) return BaseStart::InvalidParameter;
    return Start(job, std::move(*request)) ? BaseStart::Started : BaseStart::Busy;
}

bool BaseStation::Start(const DownloadJob& job, std::vector<std::uint8_t> request) {
    // A request is refused while another runs or once closing. A Stop left over from the last
    // request is cleared so it does not end this one at once.
    if (runner_.Running() || context_.closing.load()) return false;
    context_.stopRequested.store(0);
    return runner_.Start(
        job, [this, request = std::move(request)](const DownloadJob& copy, JobContext& context) {
            session_.portName = copy.PortName();
            std::optional<BaseChoice> read;
            const ResultCode code = RunBaseRequest(session_, request, &read);
            if (read && onRead_ && !context.closing.load()) onRead_(*read);
            FinishBaseRequest(code);
            if (finished_) finished_(code);
            return code;
        });
}

void BaseStation::FinishBaseRequest(ResultCode code) {
    if (context_.closing.load()) return;
    context_.stopRequested.store(0);
    // A port that did not open has shown its own message; nothing is open to close.
    if (code != result::LinkNotOpened) {
        context_.host.SetStatus(BaseResultText(code));
        link_.LinkClose();
    }
    context_.host.EnableControls();
}

void BaseStation::Close() {
    // Stop and the closing flag are set before the join, so the worker ends at its next poll and
    // its end step skips the host. The link closes only after the worker has been joined.
    context_.stopRequested.store(1);
    context_.closing.store(true);
    runner_.Wait();
    link_.LinkClose();
}

}  // namespace dorvanes
