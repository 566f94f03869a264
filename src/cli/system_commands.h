// dorvanes-cli's `driver` and `sysinit`: the Driver and System Init tabs' Download on the
// console, for one terminal model.
#pragma once

#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"
#include "jobs/download_job.h"

namespace dorvanes::cli {

// What `driver` was told to send; an empty path leaves its row unticked.
struct DriverOptions {
    PosModel model = PosModel::Q14S1;
    std::string driver;
    std::string font;
};

// What `sysinit` was told to send; an empty path leaves its row unticked.
struct SystemInitOptions {
    PosModel model = PosModel::Q14S1;
    std::string bios;
    std::string monitor;
};

Outcome RunDriver(const GlobalOptions& options, const DriverOptions& driver, Console& con);
Outcome RunSystemInit(const GlobalOptions& options, const SystemInitOptions& init, Console& con);

// `driver` and `sysinit`, each with its --model.
void AddSystemCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
