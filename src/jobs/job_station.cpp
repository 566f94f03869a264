/*
 * Wires one terminal's clock, context, link and worker together and starts each kind of job
 * through Start. Start's wrapper hands the job's code to the finished callback on the worker
 * thread before returning it. The named jobs differ only in the job function they run and the
 * station members they pass to it.
 */
#include "jobs/job_station.h"

#include <utility>

#include "jobs/driver_job.h"

namespace dorvanes {

// steady_ is declared before context_ and so is built first, which lets context_ borrow it when no
// clock is given.
JobStation::JobStation(JobHost& host, JobStationOptions options)
    : context_(host, options.clock != nullptr ? *options.clock : steady_),
      events_(host),
      link_(context_.clock, context_.stopRequested, std::move(options.ports),
            std::move(options.serial)),
      runner_(context_) {
    link_.SetEvents(&events_);
    link_.SetUsbPipes(std::make_unique<UsbLink>(std::move(options.usbIds)));
}

JobStation::JobStation(JobHost& host, PortTable ports)
    : JobStation(host, JobStationOptions{std::move(ports), nullptr, nullptr, {}}) {}

JobStation::~JobStation() {
    // Only a running job is asked to stop; Wait joins the worker either way.
    if (runner_.Running()) runner_.RequestStop();
    runner_.Wait();
}

bool JobStation::Start(const DownloadJob& job, JobFunction fn) {
    return runner_.Start(job,
                         [this, fn = std::move(fn)](const DownloadJob& copy, JobContext& context) {
                             const ResultCode code = fn(copy, context);
                             // An unset callback is skipped, and the code still goes back to the
                             // runner.
                             if (finished_) finished_(code);
                             return code;
                         });
}

bool JobStation::Driver(const DownloadJob& job) {
    return Start(job, [this](const DownloadJob& copy, JobContext& context) {
        return DriverJob(copy, context, link_);
    });
}

bool JobStation::SystemInit(const DownloadJob& job) {
    return Start(job, [this](const DownloadJob& copy, JobContext& context) {
        return SystemInitJob(copy, context, link_);
    });
}

bool JobStation::List(const DownloadJob& job) {
    return Start(job, [this](const DownloadJob& copy, JobContext& context) {
        return ListApplicationsJob(copy, context, dir_, link_, &encoder_);
    });
}

bool JobStation::Delete(const DownloadJob& job, int listIndex) {
    return Start(job, [this, listIndex](const DownloadJob& copy, JobContext& context) {
        return DeleteApplicationJob(copy, context, listIndex, dir_, link_, &encoder_);
    });
}

bool JobStation::Download(const DownloadJob& job, ApplicationJobDialogs dialogs) {
    return Start(
        job, [this, dialogs = std::move(dialogs)](const DownloadJob& copy, JobContext& context) {
            return ApplicationJob(copy, context, link_, dir_, state_, dialogs, &encoder_);
        });
}

void JobStation::Close() {
    // Both flags are set before the worker is joined, so a running job can see them while Close
    // waits.
    context_.stopRequested.store(1);
    context_.closing.store(true);
    runner_.Wait();
}

}  // namespace dorvanes
