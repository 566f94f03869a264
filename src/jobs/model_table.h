// One row a terminal model: the name it is shown by, and the steps its Driver and System Init
// jobs run. The jobs look the model up here instead of naming models; each model's steps are in
// its own file under boot/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "boot/loader.h"
#include "common/result.h"
#include "jobs/download_job.h"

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

struct TabSteps {
    Route route = Route::None;
    ResultCode (*handshake)(LoaderSession&) = nullptr;
    ResultCode (*download)(LoaderSession&, const TickedImages&) = nullptr;
    std::size_t verifyVariant = 0;  // the monitor's verification key: 0 is A
};

struct ModelRow {
    PosModel model = PosModel::Q14S1;
    const char* name = "";  // as the window, the command line and the settings show it
    TabSteps driver{};
    TabSteps systemInit{};
};

// Every model, in PosModel order.
std::span<const ModelRow> ModelRows();
// The model's row; null for a value no row has.
const ModelRow* FindModelRow(PosModel model);

}  // namespace dorvanes
