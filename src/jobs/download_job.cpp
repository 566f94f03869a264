/*
 * Builds a DownloadJob from a settings record, bringing each out-of-range byte back into range. It
 * also gives the job's derived values: the baud rate from its index, the port name, and the
 * model's name from the model table.
 */
#include "jobs/download_job.h"

#include "jobs/model_table.h"
#include "link/port_names.h"

namespace dorvanes {

namespace {

constexpr std::size_t kMaxListItems = 4;
constexpr std::size_t kSerialPart2Max = 23;
constexpr std::uint8_t kLastBaudIndex = kBaudRates.size() - 1;

// Any nonzero byte counts as ticked, not only 1.
bool Flag(const SettingsRecord& s, std::size_t offset) {
    return s.Byte(offset) != 0;
}

}  // namespace

const char* PosModelName(PosModel model) {
    const ModelRow* row = FindModelRow(model);
    return row ? row->name : "";
}

std::uint32_t DownloadJob::BaudRate() const {
    return baudIndex < kBaudRates.size() ? kBaudRates[baudIndex] : kBaudRates.back();
}

std::string DownloadJob::PortName() const {
    // With no port given directly, portIndex 0 gives "COM1" and 31 gives "COM32".
    if (!portName.empty()) return portName;
    return "COM" + std::to_string(static_cast<unsigned>(portIndex) + 1);
}

std::vector<std::string> SplitFileList(const std::string& stored) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // Each item ends at a ';': "a;;b;c" gives {"a", "", "b"}, keeping the empty item and dropping
    // "c". A fifth item is never read.
    while (items.size() < kMaxListItems) {
        const std::size_t end = stored.find(';', start);
        if (end == std::string::npos) break;
        items.push_back(stored.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

DownloadJob DownloadJobFromSettings(const SettingsRecord& s) {
    namespace at = settings_offset;
    DownloadJob job;
    // The tab stored in the file is written for the record's sake only; a job names its own.

    const std::uint8_t model = s.Byte(at::PosModel);
    // A model byte past the model rows falls back to Q14S1, a port byte past the port names falls
    // back to the first port, and a baud byte past the table falls back to its last index.
    job.posModel = model < ModelRows().size() ? static_cast<PosModel>(model) : PosModel::Q14S1;
    const std::uint8_t port = s.Byte(at::PortIndex);
    job.portIndex = port < kPortNameCount ? port : 0;
    const std::uint8_t baud = s.Byte(at::BaudIndex);
    job.baudIndex = baud <= kLastBaudIndex ? baud : kLastBaudIndex;
    // The divisor follows the clamped index, so it matches the rate the job will use.
    job.blockDivisor = BlockDivisorFor(job.baudIndex);
    job.useUsb = Flag(s, at::UseUsb);

    for (std::size_t i = 0; i < kAppFileCount; ++i)
        job.appFiles[i] = s.AppFile(i);
    job.appEnabled = Flag(s, at::AppEnabled);
    job.fontFile = s.Text(at::FontFile, kPathFieldSize);
    job.fontEnabled = Flag(s, at::FontEnabled);
    job.keyFiles = SplitFileList(s.Text(at::KeyFileList, kListFieldSize));
    job.keyEnabled = Flag(s, at::KeyEnabled);
    job.paramFiles = SplitFileList(s.Text(at::ParamFileList, kListFieldSize));
    job.paramEnabled = Flag(s, at::ParamEnabled);
    job.serialEnabled = Flag(s, at::SerialEnabled);
    // Each serial field's length is the distance to the offset of the field stored after it.
    job.serialPart1 = s.Text(at::SerialPart1, at::SerialEnabled - at::SerialPart1);
    // The field has room for 30 characters, the terminal's serial number for 23.
    job.serialPart2 = s.Text(at::SerialPart2, at::UseUsb - at::SerialPart2);
    if (job.serialPart2.size() > kSerialPart2Max) job.serialPart2.resize(kSerialPart2Max);
    job.deleteParamFiles = Flag(s, at::DeleteParamFiles);

    job.driverFile = s.Text(at::DriverFile, kPathFieldSize);
    job.driverEnabled = Flag(s, at::DriverEnabled);
    job.driverFontFile = s.Text(at::DriverFontFile, kPathFieldSize);
    job.driverFontEnabled = Flag(s, at::DriverFontEnabled);
    job.biosFile = s.Text(at::BiosFile, kPathFieldSize);
    job.biosEnabled = Flag(s, at::BiosEnabled);
    job.monitorFile = s.Text(at::MonitorFile, kPathFieldSize);
    job.monitorEnabled = Flag(s, at::MonitorEnabled);
    return job;
}

}  // namespace dorvanes
