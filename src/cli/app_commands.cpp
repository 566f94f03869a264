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
#include "jobs/application_job.h"
#include "jobs/download_job.h"
#include "jobs/job_station.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// The running job's stop flag, for the SIGINT handler (a lock-free store is signal-safe).
std::atomic<std::atomic<std::uint32_t>*> gStopFlag{nullptr};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<std::uint32_t>*>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    RestoreTerminalEcho();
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
DownloadJob JobFromOptions(const GlobalOptions& options, std::ostream& err) {
    SettingsRecord settings = SettingsRecord::Defaults();
    InputFile file(options.settings, kAnyFileSize);
    if (auto bytes = file.ReadHead(kSettingsSize)) {
        settings = SettingsRecord{};
        LoadSettingsBytes(*bytes, settings);
    } else if (file.error().refusal == FileRefusal::NotRegular) {
        // A missing file quietly means the defaults, as it does for the window; this does not.
        err << DescribeFileError(options.settings, file.error()) << "; using the defaults\n";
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

// One command's jobs: the console as the host, one job station for the terminal.
class AppJobs {
  public:
    AppJobs(const GlobalOptions& options, LinkSetup setup, Console& con)
        : job_(JobFromOptions(options, con.err)),
          setup_(std::move(setup)),
          host_(con.err, &con.err == &std::cerr && isatty(STDERR_FILENO) == 1),
          station_(host_, setup_.ports),
          interrupt_(station_.Context().stopRequested) {
        station_.SetTrace(setup_.trace.get());
    }

    ResultCode List() { return Finish(station_.List(job_)); }

    ResultCode Delete(int listIndex) { return Finish(station_.Delete(job_, listIndex)); }

    // What the status line shows at the end; a status the job emptied shows the result's
    // message.
    std::string FinalLine(ResultCode code) const {
        const std::string status = host_.Status();
        if (!status.empty()) return Printable(status);
        return ResultMessage(code).value_or(std::string());
    }

    // The Application tab's Download, the operator's answers coming from `answers`.
    ResultCode Download(ConsoleAnswers answers) {
        host_.SetAnswers(std::move(answers), &station_.Context().stopRequested);
        ApplicationJobDialogs dialogs;
        dialogs.askOwner = [this](const AppDirectory& dir, int) { return host_.AskOwner(dir); };
        dialogs.askPassword = [this] { return host_.AskPassword(); };
        return Finish(station_.Download(job_, std::move(dialogs)));
    }

    DownloadJob& Job() { return job_; }
    const AppDirectory& Directory() { return station_.Directory(); }
    const ApplicationJobState& State() { return station_.State(); }

  private:
    ResultCode Finish(bool started) {
        if (!started) return result::NoReply;
        station_.Wait();
        host_.Finish();
        return station_.LastResult();
    }

    DownloadJob job_;
    LinkSetup setup_;
    ConsoleHost host_;
    JobStation station_;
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

}  // namespace

Outcome RunAppList(const GlobalOptions& options, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    AppJobs jobs(options, std::move(*setup), con);
    const ResultCode code = jobs.List();
    const std::string finalLine = jobs.FinalLine(code);
    const AppDirectory& dir = jobs.Directory();

    json doc;
    doc["applications"] = json::array();
    if (code == result::Ok) {
        for (std::size_t i = 0; i < dir.listLines.size(); ++i) {
            doc["applications"].push_back(RecordJson(dir, i));
            if (con.json) continue;
            con.out << std::setw(2) << i + 1 << "  slot " << std::setw(2)
                    << int{dir.slotOfEntry[dir.listEntries[i]]} << "  "
                    << Printable(TrimTrailingSpaces(dir.listLines[i])) << '\n';
        }
    }
    return Outcome{code, finalLine, std::move(doc)};
}

Outcome RunAppDelete(const GlobalOptions& options, const std::string& target, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    AppJobs jobs(options, std::move(*setup), con);
    json doc;
    doc["target"] = Printable(target);
    // The window deletes from the list of its last Refresh; so does the command line.
    ResultCode code = jobs.List();
    if (code == result::Ok) {
        const int line = ResolveListTarget(jobs.Directory(), target, con.err);
        if (line >= 0) {
            doc["position"] = line + 1;
            const auto& lines = jobs.Directory().listLines;
            doc["name"] = Printable(TrimTrailingSpaces(lines[static_cast<std::size_t>(line)]));
        }
        code = jobs.Delete(line);
    }
    return Outcome{code, jobs.FinalLine(code), std::move(doc)};
}

Outcome RunAppDownload(const GlobalOptions& options, const AppDownloadOptions& download,
                       Console& con) {
    if (download.params.size() > kMaxListedFiles || download.keys.size() > kMaxListedFiles) {
        con.err << "At most " << kMaxListedFiles << " --param and " << kMaxListedFiles
                << " --key files\n";
        return Outcome{kUsageExit, std::nullopt};
    }
    const bool serial = !download.serial.empty();
    if (serial && (download.serial.size() != 2 || download.serial[0].size() > kMaxSerialPart1 ||
                   download.serial[1].size() > kMaxSerialPart2)) {
        con.err << "--serial takes two texts of at most " << kMaxSerialPart1 << " and "
                << kMaxSerialPart2 << " characters\n";
        return Outcome{kUsageExit, std::nullopt};
    }
    const bool chosen = !download.app.empty() || !download.font.empty() ||
                        !download.params.empty() || !download.keys.empty() || serial ||
                        download.rebuild;
    if (!chosen) {
        // As the window's Download: nothing to do, no link opened.
        return Outcome{result::NothingSelected, ResultMessage(result::NothingSelected)};
    }

    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    AppJobs jobs(options, std::move(*setup), con);
    // The command line says everything the tab would; the settings file gives only the link.
    DownloadJob& job = jobs.Job();
    job.appFiles[0] = download.app;
    job.appEnabled = !download.app.empty();
    job.fontFile = download.font;
    job.fontEnabled = !download.font.empty();
    job.paramFiles = download.params;
    job.paramEnabled = !download.params.empty();
    job.keyFiles = download.keys;
    job.keyEnabled = !download.keys.empty();
    job.serialEnabled = serial;
    job.serialPart1 = serial ? download.serial[0] : std::string();
    job.serialPart2 = serial ? download.serial[1] : std::string();
    job.rebuildFs = download.rebuild;
    job.deleteParamFiles = download.deleteFiles;

    const ResultCode code = jobs.Download({download.owner, download.passwordFile});
    json doc;
    // The window shows the next serial numbers for the next terminal; the command reports them.
    if (serial && (!jobs.State().serialPart1.empty() || !jobs.State().serialPart2.empty())) {
        const std::string part1 = Printable(jobs.State().serialPart1);
        const std::string part2 = Printable(jobs.State().serialPart2);
        doc["next_serial"] = json::array({part1, part2});
        if (!con.json) con.out << "Next serial numbers: " << part1 << ' ' << part2 << '\n';
    }
    return Outcome{code, jobs.FinalLine(code), std::move(doc)};
}

}  // namespace dorvanes::cli
