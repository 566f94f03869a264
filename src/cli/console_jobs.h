// One command's jobs on the console: the job as the window would start it (the settings file's
// choices under the command line's link options), one job station with the console as its
// host, and Ctrl-C as the Stop button.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

#include "cli/console_host.h"
#include "cli/link_commands.h"
#include "jobs/download_job.h"
#include "jobs/job_station.h"

namespace dorvanes::cli {

// While alive, the first SIGINT asks the job to stop; a second one ends the process as usual.
class StopOnInterrupt {
  public:
    explicit StopOnInterrupt(std::atomic<std::uint32_t>& flag);
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  private:
    struct sigaction previous_ {};
};

// The settings file's choices (read, never written), with the port, rate and USB choice of the
// command line over them; the Application tab's.
DownloadJob JobFromOptions(const GlobalOptions& options, std::ostream& err);

class ConsoleJobs {
  public:
    ConsoleJobs(const GlobalOptions& options, LinkSetup setup, Console& con);

    // Each runs one job to its end step and returns its result.
    ResultCode List() { return Finish(station_.List(job_)); }
    ResultCode Delete(int listIndex) { return Finish(station_.Delete(job_, listIndex)); }
    // Rebuilds a damaged application table from the programs on the terminal.
    ResultCode Repair(TableRebuild& report);
    // The Application tab's Download, the operator's answers coming from `answers`.
    ResultCode Download(ConsoleAnswers answers);
    // The Driver and System Init tabs' Download.
    ResultCode Driver() { return Finish(station_.Driver(job_)); }
    ResultCode SystemInit() { return Finish(station_.SystemInit(job_)); }

    // What the status line shows at the end; a status the job emptied shows the result's
    // message.
    std::string FinalLine(ResultCode code) const;

    DownloadJob& Job() { return job_; }
    const AppDirectory& Directory() { return station_.Directory(); }
    const ApplicationJobState& State() { return station_.State(); }

  private:
    ResultCode Finish(bool started);

    DownloadJob job_;
    LinkSetup setup_;
    ConsoleHost host_;
    JobStation station_;
    StopOnInterrupt interrupt_;
};

}  // namespace dorvanes::cli
