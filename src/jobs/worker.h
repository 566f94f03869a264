// Runs one job at a time on a worker thread, on a copy of the DownloadJob.
#pragma once

#include <functional>
#include <thread>

#include "common/job_context.h"
#include "common/result.h"
#include "jobs/download_job.h"

namespace dorvanes {

using JobFunction = std::function<ResultCode(const DownloadJob&, JobContext&)>;

class JobRunner {
  public:
    explicit JobRunner(JobContext& context) : context_(context) {}
    ~JobRunner();  // stops a running job and waits for it
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Disables the controls and starts `job` on a copy of `choices`; false if one is running.
    bool Start(const DownloadJob& choices, JobFunction job);
    bool Running() const;
    // Sets StopRequested; the job ends at its next poll.
    void RequestStop();
    // Waits for the worker to return.
    void Wait();
    ResultCode LastResult() const { return lastResult_.load(); }

  private:
    JobContext& context_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<ResultCode> lastResult_{0};
};

}  // namespace dorvanes
