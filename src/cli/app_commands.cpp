/*
 * Implements the `app` commands of the console tool. Each handler builds a link setup from the
 * global options, runs one ConsoleJobs session (list, repair, delete or download) and turns the
 * result code and final line into an Outcome carrying a JSON document. Text goes to con.out only
 * when JSON is not asked for. The listing helpers read the AppDirectory that the session's List or
 * Repair filled. AddAppCommands registers the subcommands with CLI11 and keeps their option
 * structures in CommandRegistry::Hold, so the handler lambdas can refer to them after parsing.
 */
#include "cli/app_commands.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "cli/console_host.h"
#include "cli/console_jobs.h"
#include "cli/link_commands.h"
#include "jobs/app_directory.h"
#include "jobs/download_job.h"
#include "jobs/result_messages.h"
#include "jobs/window_choices.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// Builds one listed application's JSON record. `line` indexes the displayed list, and listEntries
// maps it to the record index k that appInfoRecord, slotOfEntry, programState and the file lookup
// share. The position is reported from 1. A program file not found on the terminal gives a
// file_size of 0 rather than failing.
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
            {"file_size", file != nullptr ? file->Size() : 0},
            {"program", ProgramStateName(dir.programState[k])},
            {"registered_name", Printable(TrimTrailingSpaces(dir.SysParaName(k)))}};
}

// The list as `app list` prints it; a damaged line names what "SysPara" registers there.
json ReportList(const AppDirectory& dir, Console& con) {
    json apps = json::array();
    // Every line goes into the JSON array even in text mode, so the returned array is complete
    // either way. Only the text output is skipped per line when con.json is set.
    for (std::size_t i = 0; i < dir.listLines.size(); ++i) {
        apps.push_back(RecordJson(dir, i));
        if (con.json) continue;
        const std::size_t k = dir.listEntries[i];
        con.out << std::setw(2) << i + 1 << "  slot " << std::setw(2) << int{dir.slotOfEntry[k]}
                << "  " << Printable(TrimTrailingSpaces(dir.listLines[i]));
        // Only a damaged entry adds the registered name and program state, so a healthy line stays
        // as position, slot and name.
        if (dir.Damaged(k)) {
            con.out << "  (" << Printable(TrimTrailingSpaces(dir.SysParaName(k))) << ": program "
                    << ProgramStateName(dir.programState[k]) << ')';
        }
        con.out << '\n';
    }
    return apps;
}

// Prints the hint only when the job's final line is exactly the damaged-table message.
void HintAtRepair(const std::string& finalLine, Console& con) {
    if (finalLine != kAppTableDamagedText) return;
    con.err << "\"dorvanes-cli app repair\" rebuilds the table from the programs on the terminal "
               "and keeps them; \"app download --rebuild\" would delete every application.\n";
}

}  // namespace

Outcome RunAppList(const GlobalOptions& options, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    // A link setup that cannot be made ends with the usage exit status and no result line.
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    const ResultCode code = jobs.List();
    const std::string finalLine = jobs.FinalLine(code);
    const AppDirectory& dir = jobs.Directory();

    json doc;
    // On any failure the document carries an empty applications array and nothing is listed.
    doc["applications"] = code == result::Ok ? ReportList(dir, con) : json::array();
    HintAtRepair(finalLine, con);
    return Outcome{code, finalLine, std::move(doc)};
}

Outcome RunAppRepair(const GlobalOptions& options, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    // Repair fills `rebuild` with what it registered and what it left out. Both loops below report
    // these whatever the result code, so a partial rebuild still shows.
    TableRebuild rebuild;
    const ResultCode code = jobs.Repair(rebuild);
    const std::string finalLine = jobs.FinalLine(code);

    json doc;
    doc["rebuilt"] = rebuild.rebuilt;
    doc["registered"] = json::array();
    for (const auto& entry : rebuild.registered) {
        const std::string name = Printable(TrimTrailingSpaces(entry.name));
        doc["registered"].push_back({{"slot", entry.slot}, {"name", name}});
        if (!con.json) con.out << "Registered slot " << int{entry.slot} << ": " << name << '\n';
    }
    doc["left_out"] = json::array();
    for (const auto& file : rebuild.leftOut) {
        doc["left_out"].push_back({{"file", Printable(file.file)}, {"reason", file.reason}});
        if (!con.json)
            con.out << "Left out " << Printable(file.file) << ": " << file.reason << '\n';
    }
    // After the repair report, the table is listed as `app list` lists it, but only on success.
    doc["applications"] = code == result::Ok ? ReportList(jobs.Directory(), con) : json::array();
    return Outcome{code, finalLine, std::move(doc)};
}

Outcome RunAppDelete(const GlobalOptions& options, const std::string& target, Console& con) {
    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    json doc;
    doc["target"] = Printable(target);
    // The window deletes from the list of its last Refresh; so does the command line.
    ResultCode code = jobs.List();
    if (code == result::Ok) {
        // ResolveListTarget is given con.err for its messages and yields a negative line when
        // nothing matches. Position and name are recorded only for a match, while Delete is called
        // either way and its code decides the result.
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
    // These limits are checked before any link is opened: more than kMaxListedFiles (4) files in
    // either list is a usage error.
    if (download.params.size() > kMaxListedFiles || download.keys.size() > kMaxListedFiles) {
        con.err << "At most " << kMaxListedFiles << " --param and " << kMaxListedFiles
                << " --key files\n";
        return Outcome{kUsageExit, std::nullopt};
    }
    const bool serial = !download.serial.empty();
    // --serial must be exactly two texts of at most 8 and 23 characters. For example, "12345678"
    // and "ABC" pass, while a 9-character first part is refused.
    if (serial && (download.serial.size() != 2 || download.serial[0].size() > kMaxSerialPart1 ||
                   download.serial[1].size() > kMaxSerialPart2)) {
        con.err << "--serial takes two texts of at most " << kMaxSerialPart1 << " and "
                << kMaxSerialPart2 << " characters\n";
        return Outcome{kUsageExit, std::nullopt};
    }
    // --rebuild alone counts as a choice, so `app download --rebuild` opens a link even with no
    // files to send.
    const bool chosen = !download.app.empty() || !download.font.empty() ||
                        !download.params.empty() || !download.keys.empty() || serial ||
                        download.rebuild;
    if (!chosen) {
        // As the window's Download: nothing to do, no link opened.
        return Outcome{result::NothingSelected, ResultMessage(result::NothingSelected)};
    }

    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    // The command line says everything the tab would; the settings file gives only the link.
    DownloadJob& job = jobs.Job();
    // Only the first application slot is set. Each row's enabled flag follows whether its path or
    // list is non-empty, and both serial parts are cleared when --serial is absent.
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
        // A number that rolled over, or cannot count up, was given before.
        std::istringstream repeated(SerialRepeatWarning(download.serial[0], download.serial[1]));
        // The warning may span several lines; each is printed on its own line, and an empty
        // warning prints nothing.
        for (std::string line; std::getline(repeated, line);)
            con.err << Printable(line) << '\n';
    }
    return Outcome{code, jobs.FinalLine(code), std::move(doc)};
}

namespace {

void AddAppDownloadCommand(CommandRegistry& commands, CLI::App& appCommand) {
    // The options are held by the registry, so what CLI11 fills during parsing is still alive when
    // the registered lambda runs.
    auto& download = commands.Hold<AppDownloadOptions>();
    auto* appDownload = appCommand.add_subcommand(
        "download",
        "Download to the terminal in one session: rebuild, program, font, serial numbers, "
        "parameter files, key files (in that order)");
    appDownload->add_option("--app", download.app,
                            "Application program (.bin, .dwn) or configuration list (.txt)");
    appDownload->add_option("--font", download.font, "Font library");
    appDownload->add_option("--param", download.params, "Parameter file (repeatable, at most 4)");
    appDownload->add_option("--key", download.keys, "Key file (repeatable, at most 4)");
    // expected(2) makes CLI11 take exactly two values; RunAppDownload still checks the count and
    // the lengths of the texts.
    appDownload->add_option("--serial", download.serial, "The two serial number texts")
        ->expected(2)
        ->type_name("PART1 PART2");
    appDownload->add_flag("--rebuild", download.rebuild,
                          "Rebuild the terminal's file system first");
    appDownload->add_flag("--delete-files", download.deleteFiles,
                          "Delete a replaced application's parameter files");
    appDownload->add_option("--owner", download.owner,
                            "The parameter files' application when the program does not tell: "
                            "its position (from 1) or name");
    appDownload->add_option("--password-file", download.passwordFile,
                            "Read the super password for key files from the first line of FILE "
                            "(otherwise it is asked for without echo)");
    appDownload->footer(
        "Exit status: the job's result code; 28 when the parameter files' application or the "
        "super password was not given, or on Ctrl-C.");
    commands.Add(appDownload, [&download](const GlobalOptions& g, Console& con) {
        return RunAppDownload(g, download, con);
    });
}

}  // namespace

void AddAppCommands(CommandRegistry& commands) {
    auto* appCommand = commands.App().add_subcommand(
        "app", "List, delete or download the applications on the terminal");
    // With require_subcommand(1), a bare `app` is a parse error.
    appCommand->require_subcommand(1);
    auto* appList = appCommand->add_subcommand(
        "list", "List the terminal's applications: position, slot and name");
    commands.Add(appList, RunAppList);

    // The target is held the same way, so the reference in the delete lambda outlives this
    // function.
    auto& target = commands.Hold<std::string>();
    auto* appDelete = appCommand->add_subcommand(
        "delete", "Delete an application with its parameter files (listing the terminal first)");
    appDelete->add_option("POSITION|NAME", target, "Its position in the list (from 1) or its name")
        ->required();
    commands.Add(appDelete, [&target](const GlobalOptions& g, Console& con) {
        return RunAppDelete(g, target, con);
    });

    auto* appRepair = appCommand->add_subcommand(
        "repair",
        "Rebuild a damaged application table (\"SysPara\") from the programs on the terminal, "
        "keeping the installed applications; a table that is not damaged is left as it is");
    appRepair->footer(
        "Exit status: the job's result code. A damaged table makes every other app command end "
        "with 24 and \"POS application table is damaged!\".");
    commands.Add(appRepair, RunAppRepair);

    AddAppDownloadCommand(commands, *appCommand);
}

}  // namespace dorvanes::cli
