#include "cli/system_commands.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/console_jobs.h"
#include "jobs/result_messages.h"
#include "jobs/window_choices.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// One of the two tabs' rows: the 1031 row (driver, BIOS) or the 1029 row (font, monitor).
struct Row {
    const char* option;  // as the command line names it, for the notes on stderr
    const char* field;   // in the JSON report
    const std::string& path;
};

// Fills the tab's rows as the window would hold them, applies the window's "nothing to
// download" rule, and runs the tab's job.
Outcome RunTab(const GlobalOptions& options, JobTab tab, PosModel model, const Row& row1031,
               const Row& row1029, Console& con) {
    json doc;
    doc["model"] = PosModelName(model);
    for (const Row* row : {&row1031, &row1029}) {
        if (!row->path.empty()) doc[row->field] = Printable(row->path);
    }

    ShownRows rows;
    rows.paramDriverOrBios = !row1031.path.empty();
    rows.paramDriverOrBiosText = row1031.path;
    rows.fontOrMonitor = !row1029.path.empty();
    rows.fontOrMonitorText = row1029.path;
    // The window greys these rows out for the model; the job does not read them.
    const ModelRules rules = RulesFor(tab, model);
    if (rows.paramDriverOrBios && !rules.driverOrBios) {
        con.err << row1031.option << " is not used for the " << PosModelName(model) << '\n';
    }
    if (rows.fontOrMonitor && !rules.fontOrMonitor) {
        con.err << row1029.option << " is not used for the " << PosModelName(model) << '\n';
    }
    if (!HasSomethingToDownload(tab, model, rows)) {
        // As the window's Download: nothing to do, no link opened.
        const ResultCode code = result::NothingSelected;
        return Outcome{code, ResultMessage(code), std::move(doc)};
    }

    auto setup = MakeLinkSetup(options, con);
    if (!setup) return Outcome{kUsageExit, std::nullopt};
    ConsoleJobs jobs(options, std::move(*setup), con);
    DownloadJob& job = jobs.Job();
    job.tab = tab;
    job.posModel = model;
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
    const ResultCode code = tab == JobTab::Driver ? jobs.Driver() : jobs.SystemInit();
    return Outcome{code, jobs.FinalLine(code), std::move(doc)};
}

}  // namespace

std::optional<PosModel> ParsePosModel(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "Q14-S1") return PosModel::Q14S1;
    if (upper == "Q23") return PosModel::Q23;
    if (upper == "Q23-A") return PosModel::Q23A;
    if (upper == "Q35" || upper == "Q28" || upper == "Q46" || upper == "Q35/Q28/Q46")
        return PosModel::Q35;
    return std::nullopt;
}

Outcome RunDriver(const GlobalOptions& options, const DriverOptions& driver, Console& con) {
    return RunTab(options, JobTab::Driver, driver.model, {"--driver", "driver", driver.driver},
                  {"--font", "font", driver.font}, con);
}

Outcome RunSystemInit(const GlobalOptions& options, const SystemInitOptions& init, Console& con) {
    return RunTab(options, JobTab::SystemInit, init.model, {"--bios", "bios", init.bios},
                  {"--monitor", "monitor", init.monitor}, con);
}

}  // namespace dorvanes::cli
