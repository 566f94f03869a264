/*
 * Registers the `driver` and `sysinit` subcommands and runs the matching tab's download job from
 * the console. AddSystemCommands calls AddTabCommand once per tab. AddTabCommand adds the
 * subcommand, a validated `--model` and the tab's two file options; the values live in storage the
 * registry holds. When the command runs, its callback turns the model name into a PosModel and
 * calls RunDriver or RunSystemInit. Each of those pairs its two paths with option and JSON names
 * as Row values and hands them to RunTab. RunTab builds the JSON report, warns about rows the
 * model ignores, stops early when nothing would be sent, and otherwise fills a DownloadJob and
 * runs it.
 */
#include "cli/system_commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/console_jobs.h"
#include "cli/link_commands.h"
#include "jobs/model_table.h"
#include "jobs/result_messages.h"
#include "jobs/window_choices.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// One of the two tabs' rows: the 1031 row (driver, BIOS) or the 1029 row (font, monitor).
struct Row {
    const char* option;  // as the command line names it, for the notes on stderr
    const char* field;   // in the JSON report
    // A reference, so a Row must not outlive the options struct whose string it names; RunDriver
    // and RunSystemInit build theirs for the length of one RunTab call.
    const std::string& path;
};

// Fills the tab's rows as the window would hold them, applies the window's "nothing to
// download" rule, and runs the tab's job.
Outcome RunTab(const GlobalOptions& options, JobTab tab, PosModel model, const Row& row1031,
               const Row& row1029, Console& con) {
    // The report names the model and only the rows that were given: an empty path adds no key.
    json doc;
    doc["model"] = PosModelName(model);
    for (const Row* row : {&row1031, &row1029}) {
        if (!row->path.empty()) doc[row->field] = Printable(row->path);
    }

    // A row counts as ticked exactly when its path is non-empty; `--driver a.bin` without `--font`
    // ticks only the 1031 row.
    ShownRows rows;
    rows.paramDriverOrBios = !row1031.path.empty();
    rows.paramDriverOrBiosText = row1031.path;
    rows.fontOrMonitor = !row1029.path.empty();
    rows.fontOrMonitorText = row1029.path;
    // The window greys these rows out for the model; the job does not read them.
    const ModelRules rules = RulesFor(tab, model);
    // Only a note: the row stays ticked, and its path still reaches the job below.
    if (rows.paramDriverOrBios && !rules.driverOrBios) {
        con.err << row1031.option << " is not used for the " << PosModelName(model) << '\n';
    }
    if (rows.fontOrMonitor && !rules.fontOrMonitor) {
        con.err << row1029.option << " is not used for the " << PosModelName(model) << '\n';
    }
    // This return uses NothingSelected (32) and still carries the report, but MakeLinkSetup is
    // never called, so no link is opened.
    if (!HasSomethingToDownload(tab, model, rows)) {
        // As the window's Download: nothing to do, no link opened.
        const ResultCode code = result::NothingSelected;
        return Outcome{code, ResultMessage(code), std::move(doc)};
    }

    auto setup = MakeLinkSetup(options, con);
    // A failed setup ends with kUsageExit, no message line and no report.
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    DownloadJob& job = jobs.Job();
    job.tab = tab;
    job.posModel = model;
    // The same two rows feed different job fields per tab: on Driver the 1031 row is the driver
    // and the 1029 row the font; otherwise they are the BIOS and the monitor.
    if (tab == JobTab::Driver) {
        job.driverFile = row1031.path;
        job.driverEnabled = rows.paramDriverOrBios;
        job.driverFontFile = row1029.path;
        job.driverFontEnabled = rows.fontOrMonitor;
    } else {
        job.biosFile = row1031.path;
        job.biosEnabled = rows.paramDriverOrBios;
        job.monitorFile = row1029.path;
        job.monitorEnabled = rows.fontOrMonitor;
    }
    // The exit status is the job's own result code, and FinalLine gives the line printed for it.
    const ResultCode code = tab == JobTab::Driver ? jobs.Driver() : jobs.SystemInit();
    return Outcome{code, jobs.FinalLine(code), std::move(doc)};
}

}  // namespace

Outcome RunDriver(const GlobalOptions& options, const DriverOptions& driver, Console& con) {
    // These option names must match those AddSystemCommands registers, since RunTab prints them in
    // its stderr notes.
    return RunTab(options, JobTab::Driver, driver.model, {"--driver", "driver", driver.driver},
                  {"--font", "font", driver.font}, con);
}

Outcome RunSystemInit(const GlobalOptions& options, const SystemInitOptions& init, Console& con) {
    return RunTab(options, JobTab::SystemInit, init.model, {"--bios", "bios", init.bios},
                  {"--monitor", "monitor", init.monitor}, con);
}

namespace {

// A tab's command: the model from its required --model, the rest of its options from those
// `addRows` gives it; `run` runs the tab's job.
template <typename Options>
CLI::App* AddTabCommand(CommandRegistry& commands, const char* name, const char* about,
                        void (*addRows)(CLI::App&, Options&),
                        Outcome (*run)(const GlobalOptions&, const Options&, Console&)) {
    // The model names the Driver and System Init tabs offer; the Q35 family by any member.
    const auto modelName = CLI::Validator(
        [](std::string& text) -> std::string {
            // An empty string accepts the value; otherwise the returned text is the error. The
            // second argument is the text shown in help.
            return ModelFromCliName(text) ? std::string()
                                          : "expected " + CliModelNames(", ", " or ");
        },
        CliModelNames("|", "|"));
    // The run callback captures these by reference and runs after this function returns, so they
    // must live in storage the registry keeps rather than in locals.
    auto& options = commands.Hold<Options>();
    auto& model = commands.Hold<std::string>();
    auto* command = commands.App().add_subcommand(name, about);
    command->add_option("--model", model, "Terminal model")->required()->check(modelName);
    addRows(*command, options);
    commands.Add(command, [&options, &model, run](const GlobalOptions& g, Console& con) {
        // `--model` is required and checked, so the Q14S1 fallback is reached only if parsing let
        // through a name ModelFromCliName rejects.
        options.model = ModelFromCliName(model).value_or(dorvanes::PosModel::Q14S1);
        return run(g, options, con);
    });
    // Returned so the caller can add the command's footer.
    return command;
}

}  // namespace

void AddSystemCommands(CommandRegistry& commands) {
    auto* driverCommand = AddTabCommand<DriverOptions>(
        commands, "driver",
        "Download a driver (and, for the Q14-S1, a font library) as the Driver tab does: the "
        "Q14-S1 through its resident loader at 115200 baud, the Q23 into flash through its "
        "monitor at --baud; the other models are not served (12, nothing sent)",
        [](CLI::App& command, DriverOptions& driver) {
            command.add_option("--driver", driver.driver, "Driver image (.bin)");
            command.add_option("--font", driver.font, "Font library (Q14-S1 only)");
        },
        RunDriver);
    // 32, 12 and 28 are result::NothingSelected, ModelNotSupported and Stopped.
    driverCommand->footer(
        "Exit status: the job's result code; 32 when nothing the model takes was given (nothing "
        "is sent), 12 for a model this job does not serve, 28 on Ctrl-C.");

    auto* sysinitCommand = AddTabCommand<SystemInitOptions>(
        commands, "sysinit",
        "Write the terminal's system software as the System Init tab does: for the Q14-S1 and "
        "the Q23 a BIOS (.dwn, converted beside it) through the boot ROM and the monitor after "
        "it, or a monitor alone through the resident BIOS (the Q14-S1 asks for its POWER-UP key "
        "on stderr); the Q23-A's system image (--monitor) through its resident loader; the Q35 "
        "family's boot image and monitor through theirs",
        [](CLI::App& command, SystemInitOptions& init) {
            command.add_option("--bios", init.bios,
                               "BIOS (boot) image: a .dwn for the Q14-S1 and Q23, a .bin for the "
                               "Q35 family");
            command.add_option("--monitor", init.monitor,
                               "Monitor image: a .dwn or a headered .bin for the Q14-S1 and Q23; "
                               "for the Q23-A the system image (.bin)");
        },
        RunSystemInit);
    // 2, 33 and 24 are result::FileNotFound, FileTypeError and FileFormatError.
    sysinitCommand->footer(
        "Exit status: the job's result code; 32 when nothing was given (or, for the Q23-A, no "
        "--monitor), 2 for a missing file, 28 on Ctrl-C. For the Q14-S1 and Q23 both files are "
        "checked before the terminal is touched: 33 for a BIOS that is no complete .dwn (a .bin "
        "included) or a cut-short .dwn monitor, 24 for a .bin monitor without its header; "
        "nothing is sent for these.");
}

}  // namespace dorvanes::cli
