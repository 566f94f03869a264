// The operator's choices that a job reads. A job works on its own copy, taken when it starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/settings.h"

namespace dorvanes {

enum class JobTab : int { Application = 0, Driver = 1, SystemInit = 2, Setting = 3, EditFiles = 4 };

enum class PosModel : std::uint8_t { Q14S1 = 0, Q23 = 1, Q23A = 2, Q35 = 3 };
const char* PosModelName(PosModel model);  // "Q14-S1", "Q23", "Q23-A", "Q35/Q28/Q46"

struct DownloadJob {
    JobTab tab = JobTab::Application;
    std::uint8_t portIndex = 0;  // into "COM1" ... "COM32"
    std::uint8_t baudIndex = 6;  // into kBaudRates
    std::uint8_t blockDivisor = 1;
    bool useUsb = false;
    PosModel posModel = PosModel::Q14S1;
    // A port given directly (a device path or "COMn"); when empty, "COM<portIndex + 1>".
    std::string portName;

    std::array<std::string, kAppFileCount> appFiles;  // [0] is the current application
    bool appEnabled = false;
    std::string fontFile;
    bool fontEnabled = false;
    std::vector<std::string> keyFiles;  // at most 4
    bool keyEnabled = false;
    std::vector<std::string> paramFiles;  // at most 4
    bool paramEnabled = false;
    bool serialEnabled = false;
    std::string serialPart1;  // at most 8 characters
    std::string serialPart2;  // at most 23 characters
    bool rebuildFs = false;
    bool deleteParamFiles = false;

    std::string driverFile;
    bool driverEnabled = false;
    std::string driverFontFile;
    bool driverFontEnabled = false;
    std::string biosFile;
    bool biosEnabled = false;
    std::string monitorFile;
    bool monitorEnabled = false;

    std::uint32_t BaudRate() const;  // kBaudRates[baudIndex], 115200 when out of range
    std::string PortName() const;    // portName, or "COM<portIndex + 1>"
};

// "a;b;c;" -> {"a","b","c"}: items before each ";", text after the last ignored, at most four.
std::vector<std::string> SplitFileList(const std::string& stored);

// The job as a settings file describes it (out-of-range values brought into range).
DownloadJob DownloadJobFromSettings(const SettingsRecord& settings);

}  // namespace dorvanes
