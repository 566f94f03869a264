// One terminal's side of the tool, wired once: clock, context, link, directory, the application
// job's state, the compressor and the worker. The window, the command line (one per port), the
// benchmarks and the end-to-end tests each hold one.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/job_context.h"
#include "common/job_host.h"
#include "formats/lzari.h"
#include "jobs/app_directory.h"
#include "jobs/application_job.h"
#include "jobs/download_job.h"
#include "jobs/link_messages.h"
#include "jobs/steady_clock.h"
#include "jobs/worker.h"
#include "link/port_names.h"
#include "link/terminal_link.h"
#include "link/transport.h"
#include "link/usb_link.h"

namespace dorvanes {

class WireTrace;

struct JobStationOptions {
    PortTable ports;
    Clock* clock = nullptr;             // none: real time
    std::unique_ptr<Transport> serial;  // none: the serial port itself
    std::vector<UsbId> usbIds;          // the terminals USB looks for; none: usb-ids.txt
};

class JobStation {
  public:
    JobStation(JobHost& host, JobStationOptions options);
    // Real time, the serial port itself.
    JobStation(JobHost& host, PortTable ports);
    ~JobStation();  // stops a running job and waits for it
    JobStation(const JobStation&) = delete;
    JobStation& operator=(const JobStation&) = delete;

    // Each starts one job on the worker, on a copy of `job`, and returns false while another
    // runs. Every job ends through its end step: result shown, session ended, link closed,
    // controls back.
    bool List(const DownloadJob& job);
    bool Delete(const DownloadJob& job, int listIndex);
    bool Download(const DownloadJob& job, ApplicationJobDialogs dialogs);
    // The Driver tab's and the System Init tab's Download.
    bool Driver(const DownloadJob& job);
    bool SystemInit(const DownloadJob& job);
    // Any other job function, started the same way.
    bool Start(const DownloadJob& job, JobFunction fn);
    // Called on the worker thread after each job has returned (the window queues from there).
    void SetFinished(std::function<void(ResultCode)> finished) { finished_ = std::move(finished); }

    bool Running() const { return runner_.Running(); }
    void Wait() { runner_.Wait(); }
    ResultCode LastResult() const { return runner_.LastResult(); }
    void RequestStop() { runner_.RequestStop(); }
    // The window closes: Stop, no control or dialog call reaches it any more, the worker joined.
    void Close();

    void SetTrace(WireTrace* trace) { link_.SetTrace(trace); }

    // The worker's while a job runs; the owner's in between.
    JobContext& Context() { return context_; }
    TerminalLink& Link() { return link_; }
    AppDirectory& Directory() { return dir_; }
    const AppDirectory& Directory() const { return dir_; }
    ApplicationJobState& State() { return state_; }
    const ApplicationJobState& State() const { return state_; }
    LzariEncoder& Encoder() { return encoder_; }

  private:
    SteadyClock steady_;
    JobContext context_;
    OperatorLinkEvents events_;
    TerminalLink link_;
    AppDirectory dir_;
    ApplicationJobState state_;
    LzariEncoder encoder_;
    std::function<void(ResultCode)> finished_;
    JobRunner runner_;  // last: joined before anything the worker uses goes
};

}  // namespace dorvanes
