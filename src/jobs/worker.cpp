#include "jobs/worker.h"

#include <system_error>
#include <utility>

namespace dorvanes {

JobRunner::~JobRunner() {
    if (running_.load()) RequestStop();
    Wait();
}

// Start, Wait and the destructor belong to the thread that owns the runner (the window's);
// the worker itself touches only the atomics.
bool JobRunner::Start(const DownloadJob& choices, JobFunction job) {
    if (!job) return false;
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return false;
    // The previous worker has returned (running_ was false); collect its thread.
    if (thread_.joinable()) thread_.join();

    context_.host.DisableControls();
    try {
        // The worker gets its own copy: the window may change its choices while the job runs.
        thread_ = std::thread([this, copy = choices, fn = std::move(job)]() {
            const ResultCode code = fn(copy, context_);
            lastResult_.store(code);
            running_.store(false);
        });
    } catch (const std::system_error&) {
        running_.store(false);
        context_.host.ShowMessage("", "Err:Create a thread!", MessageIcon::None);
        context_.host.EnableControls();
        return false;
    }
    return true;
}

bool JobRunner::Running() const {
    return running_.load();
}

void JobRunner::RequestStop() {
    context_.stopRequested.store(1);
}

void JobRunner::Wait() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace dorvanes
