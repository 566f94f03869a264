/*
 * Runs one command's jobs against a terminal. The constructor turns the command line and settings
 * file into a DownloadJob, builds a ConsoleHost on stderr and a JobStation over it, and installs a
 * SIGINT handler that sets the station's stop flag. Each job method starts the station and passes
 * its start result through Finish, which waits for the worker, closes any line drawn in place and
 * returns the station's last result. The members are built in declaration order, and each of
 * host_, station_ and interrupt_ uses one built before it.
 */
#include "cli/console_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "formats/file_io.h"
#include "formats/settings.h"
#include "jobs/result_messages.h"

namespace dorvanes::cli {

namespace {

// The running job's stop flag, for the SIGINT handler (a lock-free store is signal-safe).
std::atomic<std::atomic<std::uint32_t>*> gStopFlag{nullptr};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<std::uint32_t>*>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    // Echo is restored first, so an interrupted password prompt does not leave the terminal
    // silent.
    RestoreTerminalEcho();
    if (auto* flag = gStopFlag.load()) flag->store(1);
}

}  // namespace

StopOnInterrupt::StopOnInterrupt(std::atomic<std::uint32_t>& flag) {
    gStopFlag.store(&flag);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action after the first delivery, so a second Ctrl-C ends
    // the process; SA_RESTART resumes interrupted system calls.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previous_);
}

StopOnInterrupt::~StopOnInterrupt() {
    // The previous handler is reinstated before the pointer is cleared, after which OnInterrupt no
    // longer runs for this flag.
    sigaction(SIGINT, &previous_, nullptr);
    gStopFlag.store(nullptr);
}

DownloadJob JobFromOptions(const GlobalOptions& options, std::ostream& err) {
    SettingsRecord settings = SettingsRecord::Defaults();
    InputFile file(options.settings, kAnyFileSize);
    // Only the first kSettingsSize bytes are read; when that succeeds, loading starts from an
    // empty record rather than the defaults.
    if (auto bytes = file.ReadHead(kSettingsSize)) {
        settings = SettingsRecord{};
        LoadSettingsBytes(*bytes, settings);
    } else if (file.error().refusal == FileRefusal::NotRegular) {
        // A missing file quietly means the defaults, as it does for the window; this does not.
        err << DescribeFileError(options.settings, file.error()) << "; using the defaults\n";
    }
    DownloadJob job = DownloadJobFromSettings(settings);
    job.tab = JobTab::Application;
    // An explicit --port overrides a USB choice from the settings file, and --usb then overrides
    // both.
    if (!options.port.empty()) {
        job.portName = options.port;
        job.useUsb = false;
    }
    if (options.usb) job.useUsb = true;
    // A rate not in the table, including the default 0, keeps the settings file's rate and block
    // divisor.
    const auto rate = std::find(kBaudRates.begin(), kBaudRates.end(), options.baud);
    if (rate != kBaudRates.end()) {
        job.baudIndex = static_cast<std::uint8_t>(rate - kBaudRates.begin());
        job.blockDivisor = BlockDivisorFor(job.baudIndex);
    }
    return job;
}

ConsoleJobs::ConsoleJobs(const GlobalOptions& options, LinkSetup setup, Console& con)
    : job_(JobFromOptions(options, con.err)),
      setup_(std::move(setup)),
      host_(con.err, &con.err == &std::cerr && isatty(STDERR_FILENO) == 1),
      station_(host_, JobStationOptions{setup_.ports, nullptr, nullptr, setup_.usbIds}),
      interrupt_(station_.Context().stopRequested) {
    station_.SetTrace(setup_.trace.get());
}

ResultCode ConsoleJobs::Download(ConsoleAnswers answers) {
    host_.SetAnswers(std::move(answers), &station_.Context().stopRequested);
    ApplicationJobDialogs dialogs;
    // The second argument is ignored; the owner comes only from --owner.
    dialogs.askOwner = [this](const AppDirectory& dir, int) { return host_.AskOwner(dir); };
    dialogs.askPassword = [this] { return host_.AskPassword(); };
    return Finish(station_.Download(job_, std::move(dialogs)));
}

ResultCode ConsoleJobs::Repair(TableRebuild& report) {
    return Finish(
        station_.Start(job_, [this, &report](const DownloadJob& copy, JobContext& context) {
            return RepairAppTableJob(copy, context, station_.Directory(), station_.Link(),
                                     &station_.Encoder(), &report);
        }));
}

std::string ConsoleJobs::FinalLine(ResultCode code) const {
    const std::string status = host_.Status();
    // The job's last status wins; only an empty status falls back to the result's message.
    if (!status.empty()) return Printable(status);
    return ResultMessage(code).value_or(std::string());
}

ResultCode ConsoleJobs::Finish(bool started) {
    // A job that never started returns NoReply without waiting.
    if (!started) return result::NoReply;
    station_.Wait();
    host_.Finish();
    return station_.LastResult();
}

}  // namespace dorvanes::cli
