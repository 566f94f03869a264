// The base station's side of the tool for one opening of its dialog (or one command line run):
// its own link to the serial port, its worker, and the verification the requests share.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/base_params.h"
#include "base/base_request.h"
#include "common/clock.h"
#include "common/job_context.h"
#include "common/job_host.h"
#include "jobs/download_job.h"
#include "jobs/link_messages.h"
#include "jobs/steady_clock.h"
#include "jobs/worker.h"
#include "link/port_names.h"
#include "link/terminal_link.h"
#include "link/transport.h"

namespace dorvanes {

class WireTrace;

struct BaseStationOptions {
    PortTable ports;
    // Where the link's failures are shown (a port that does not open goes to the main window's
    // status line); none: the station's own host.
    JobHost* linkHost = nullptr;
    Clock* clock = nullptr;             // none: real time
    std::unique_ptr<Transport> serial;  // none: the serial port itself
    BaseRules rules;
};

// How a write was taken.
enum class BaseStart { Started, Busy, InvalidParameter };

class BaseStation {
  public:
    // `host` is the dialog's: its status line and its idle and busy buttons.
    BaseStation(JobHost& host, BaseStationOptions options);
    ~BaseStation();  // Close()
    BaseStation(const BaseStation&) = delete;
    BaseStation& operator=(const BaseStation&) = delete;

    // "Read Param.": false while a request runs.
    bool Read(const DownloadJob& job);
    // "Set Param.": InvalidParameter, nothing sent, when the choice cannot be written.
    BaseStart Write(const DownloadJob& job, const BaseChoice& choice);

    // Called on the worker with a read's parameters, before the request's end is shown and
    // never once the dialog is closing.
    void SetOnRead(std::function<void(const BaseChoice&)> onRead) { onRead_ = std::move(onRead); }
    // Called on the worker after each request has ended.
    void SetFinished(std::function<void(ResultCode)> finished) { finished_ = std::move(finished); }
    void SetTrace(WireTrace* trace) { link_.SetTrace(trace); }

    bool Running() const { return runner_.Running(); }
    void Wait() { runner_.Wait(); }
    ResultCode LastResult() const { return runner_.LastResult(); }
    // "Stop": the request ends at its next poll.
    void RequestStop() { runner_.RequestStop(); }
    // The dialog closes: Stop, no call reaches its host any more, the worker joined, the link
    // closed.
    void Close();

    // Read between requests only.
    bool Verified() const { return session_.baseVerified; }
    JobContext& Context() { return context_; }

  private:
    bool Start(const DownloadJob& job, std::vector<std::uint8_t> request);
    // The end's text, the link closed, the buttons idle; nothing at all once the dialog is
    // closing.
    void FinishBaseRequest(ResultCode code);

    SteadyClock steady_;
    JobContext context_;
    OperatorLinkEvents events_;
    TerminalLink link_;
    BaseSession session_;
    std::function<void(const BaseChoice&)> onRead_;
    std::function<void(ResultCode)> finished_;
    JobRunner runner_;  // last: joined before anything the worker uses goes
};

}  // namespace dorvanes
