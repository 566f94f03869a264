#include "cli/app_commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "cli/console_host.h"
#include "formats/file_io.h"
#include "formats/lzari.h"
#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/clock.h"
#include "jobs/download_job.h"
#include "jobs/job_context.h"
#include "jobs/worker.h"
#include "link/terminal_link.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// The running job's stop flag, for the SIGINT handler (a lock-free store is signal-safe).
std::atomic<std::atomic<std::uint32_t>*> gStopFlag{nullptr};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<std::uint32_t>*>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    if (auto* flag = gStopFlag.load()) flag->store(1);
}

// While alive, the first SIGINT asks the job to stop; a second one ends the process as usual.
class StopOnInterrupt {
  public:
    explicit StopOnInterrupt(std::atomic<std::uint32_t>& flag) {
        gStopFlag.store(&flag);
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        sigaction(SIGINT, &action, &previous_);
    }
    ~StopOnInterrupt() {
        sigaction(SIGINT, &previous_, nullptr);
        gStopFlag.store(nullptr);
    }
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  private:
    struct sigaction previous_ {};
};

// The job as the window would start it: the settings file's choices (read, never written),
// with the port, rate and USB choice of the command line over them.
DownloadJob JobFromOptions(const GlobalOptions& options) {
    SettingsRecord settings = SettingsRecord::Defaults();
    if (auto bytes = ReadFileBytes(options.settings, kSettingsSize)) {
        settings = SettingsRecord{};
        LoadSettingsBytes(*bytes, settings);
    }
    DownloadJob job = DownloadJobFromSettings(settings);
    job.tab = JobTab::Application;
    if (!options.port.empty()) {
        job.portName = options.port;
        job.useUsb = false;
    }
    if (options.usb) job.useUsb = true;
    const auto rate = std::find(kBaudRates.begin(), kBaudRates.end(), options.baud);
    if (rate != kBaudRates.end()) {
        job.baudIndex = static_cast<std::uint8_t>(rate - kBaudRates.begin());
        job.blockDivisor = BlockDivisorFor(job.baudIndex);
    }
    return job;
}

// Everything one command's jobs share, as the window's application context holds it.
class AppJobs {
  public:
    AppJobs(const GlobalOptions& options, LinkSetup setup, Console& con)
        : job_(JobFromOptions(options)),
          setup_(std::move(setup)),
          host_(con.err, &con.err == &std::cerr && isatty(STDERR_FILENO) == 1),
          context_(host_, clock_),
          link_(context_, setup_.ports),
          runner_(context_),
          interrupt_(context_.stopRequested) {
        link_.SetTrace(setup_.trace.get());
    }

    ResultCode List() {
        return Run([this](const DownloadJob& job, JobContext& context) {
            return ListApplicationsJob(job, context, dir_, link_, &encoder_);
        });
    }

    ResultCode Delete(int listIndex) {
        return Run([this, listIndex](const DownloadJob& job, JobContext& context) {
            return DeleteApplicationJob(job, context, listIndex, dir_, link_, &encoder_);
        });
    }

    // What the status line shows at the end; a status the job emptied shows the result's
    // message.
    std::string FinalLine(ResultCode code) const {
        const std::string status = host_.Status();
        if (!status.empty()) return Printable(status);
        return ResultMessage(code).value_or(std::string());
    }

    const AppDirectory& Directory() const { return dir_; }

  private:
    ResultCode Run(JobFunction fn) {
        if (!runner_.Start(job_, std::move(fn))) return result::NoReply;
        runner_.Wait();
        host_.Finish();
        return runner_.LastResult();
    }

    DownloadJob job_;
    LinkSetup setup_;
    SteadyClock clock_;
    ConsoleHost host_;
    JobContext context_;
    TerminalLink link_;
    AppDirectory dir_;
    LzariEncoder encoder_;
    JobRunner runner_;
    StopOnInterrupt interrupt_;
};

json RecordJson(const AppDirectory& dir, std::size_t line) {
    const std::size_t k = dir.listEntries[line];
    const AppInfoBlock& info = dir.appInfoRecord[k];
    const TerminalFileEntry* file = dir.FindFile(dir.ProgramFileName(k));
    return {{"position", line + 1},
            {"slot", dir.slotOfEntry[k]},
            {"name", Printable(TrimTrailingSpaces(dir.listLines[line]))},
            {"file", Printable(dir.ProgramFileName(k))},
            {"app_name", Printable(info.TrimmedName())},
            {"app_id", Printable(info.AppId())},
            {"version", Printable(info.Version())},
            {"provider", Printable(info.Provider())},
            {"descriptor", Printable(info.Descriptor())},
            {"load_time", Printable(FormatLoadTime(info))},
            {"main_addr", FormatAddress(info.MainAddress())},
            {"event_addr", FormatAddress(info.EventAddress())},
            {"app_num", info.AppNumber()},
            {"file_size", file != nullptr ? file->Size() : 0}};
}

// The list line `target` names: a position from 1, or a name; -1 when there is none.
int ResolveTarget(const AppDirectory& dir, const std::string& target, Console& con) {
    const bool position = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!position) {
        const int line = FindListLine(dir, target);
        if (line < 0) con.err << "No application named \"" << Printable(target) << "\"\n";
        return line;
    }
    const std::size_t digits = target.find_first_not_of('0');
    const bool inRange = digits != std::string::npos && target.size() - digits <= 3 &&
                         std::stoul(target.substr(digits)) <= dir.listLines.size();
    if (!inRange) {
        con.err << "No application at position " << target << " (" << dir.listLines.size()
                << " listed)\n";
        return -1;
    }
    return static_cast<int>(std::stoul(target.substr(digits))) - 1;
}

}  // namespace

Outcome RunAppList(const GlobalOptions& options, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    AppJobs jobs(options, std::move(*setup), con);
    const ResultCode code = jobs.List();
    const std::string finalLine = jobs.FinalLine(code);
    const AppDirectory& dir = jobs.Directory();

    if (con.json) {
        json doc;
        doc["applications"] = json::array();
        if (code == result::Ok) {
            for (std::size_t i = 0; i < dir.listLines.size(); ++i)
                doc["applications"].push_back(RecordJson(dir, i));
        }
        doc["result"] = code;
        doc["message"] = finalLine;
        con.out << doc.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else if (code == result::Ok) {
        for (std::size_t i = 0; i < dir.listLines.size(); ++i) {
            con.out << std::setw(2) << i + 1 << "  slot " << std::setw(2)
                    << int{dir.slotOfEntry[dir.listEntries[i]]} << "  "
                    << Printable(TrimTrailingSpaces(dir.listLines[i])) << '\n';
        }
    }
    return Outcome{code, finalLine};
}

Outcome RunAppDelete(const GlobalOptions& options, const std::string& target, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    AppJobs jobs(options, std::move(*setup), con);
    // The window deletes from the list of its last Refresh; so does the command line.
    ResultCode code = jobs.List();
    if (code == result::Ok) code = jobs.Delete(ResolveTarget(jobs.Directory(), target, con));
    return Outcome{code, jobs.FinalLine(code)};
}

}  // namespace dorvanes::cli
