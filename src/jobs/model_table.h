// One row a terminal model: the names it is shown and chosen by, and for the Driver and System
// Init tabs the rows the window offers, the files the job judges and the steps it runs. The
// window, the command line and the jobs look the model up here instead of naming models; each
// model's steps are in its own file under boot/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "boot/loader.h"
#include "common/result.h"
#include "jobs/download_job.h"
#include "jobs/flash_files.h"

namespace dorvanes {

// How a tab's job reaches the terminal, and how it ends.
enum class Route : std::uint8_t {
    // The tab does not serve the model: 12, nothing sent.
    None,
    // The resident framed loader: `handshake` (a failure ends before a session), `download`,
    // then the end frame (LoaderEndJob).
    Loader,
    // The monitor (Driver tab): its handshake, verification under `verifyVariant`, the driver
    // into flash (DriverViaMonitor), then EndMonitorJob.
    Monitor,
    // The downloader: `download` opens the line and brings the downloader in itself; the job
    // ends as a monitor job does.
    Downloader,
};

// What the model choice allows on the Driver and System Init tabs.
struct ModelRules {
    bool driverOrBios = true;   // the 1031 row: Driver (Driver tab) or Bios (System Init tab)
    bool fontOrMonitor = true;  // the 1029 row: Font Lib. (Driver tab) or Monitor (System Init tab)
    bool setBase = false;
    bool download = true;
};

struct TabSteps {
    Route route = Route::None;
    ResultCode (*handshake)(LoaderSession&) = nullptr;
    ResultCode (*download)(LoaderSession&, const TickedImages&) = nullptr;
    std::size_t verifyVariant = 0;  // the monitor's verification key: 0 is A
    // Reads and judges the files of the ticked rows (flash_files.h); none: the tab does not
    // serve the model.
    void (*files)(const DownloadJob&, FlashFiles&) = nullptr;
    ModelRules rules{};
};

struct ModelRow {
    PosModel model = PosModel::Q14S1;
    const char* name = "";  // as the window, the command line and the settings show it
    // What the command line takes for it, in any case; the first is the one its help lists.
    std::array<std::string_view, 4> cliNames{};
    TabSteps driver{};
    TabSteps systemInit{};
};

// Every model, in PosModel order.
std::span<const ModelRow> ModelRows();
// The model's row; null for a value no row has.
const ModelRow* FindModelRow(PosModel model);
// The Driver or System Init tab's steps for the model; no steps for any other tab or model.
const TabSteps& StepsFor(JobTab tab, PosModel model);
// The model the command line names, in any case; none for a name no row takes.
std::optional<PosModel> ModelFromCliName(std::string_view text);
// The first command-line name of each model, joined by `separator`, the last by `last`.
std::string CliModelNames(std::string_view separator, std::string_view last);

}  // namespace dorvanes
