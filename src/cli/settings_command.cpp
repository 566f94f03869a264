/*
 * Shows the settings record field by field on the console and in the --json report. ReadRecord
 * loads the record, falling back to the defaults when the file cannot be read. RunSettingsShow
 * then walks the fields in record order through a SettingsPrinter, which writes each value once to
 * the console and once to the shared json doc under the same name. The command always ends with
 * result::Ok; what was found in the file is reported on stderr and in the `defaults` and `short`
 * fields.
 */
#include "cli/settings_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "formats/file_io.h"
#include "formats/settings.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// Settings labels are longer than the information dialog's.
constexpr std::size_t kSettingsColumn = 20;

// The settings record shown field by field, each value as stored, with what it stands for.
class SettingsPrinter {
  public:
    // Holds references only, so the console, doc and record must outlive the printer, as they do
    // within RunSettingsShow.
    SettingsPrinter(Console& con, json& doc, const SettingsRecord& rec)
        : con_(con), doc_(doc), rec_(rec) {}

    void Text(const char* name, std::size_t offset, std::size_t width) {
        std::string value = Printable(rec_.Text(offset, width));
        Field(con_, std::string(name) + ":", value, kSettingsColumn);
        doc_[name] = value;
    }

    void Flag(const char* name, std::size_t offset) {
        std::uint8_t v = rec_.Byte(offset);
        // A flag is expected to be 0 or 1; a stored 2 prints as "2 (out of range)". The json field
        // still holds the raw 2.
        Field(con_, std::string(name) + ":", std::to_string(v) + (v > 1 ? " (out of range)" : ""),
              kSettingsColumn);
        doc_[name] = v;
    }

    // A byte with a name for each value in range; others shown as stored.
    // Returns whether the stored value is in range.
    bool Choice(const char* name, std::size_t offset, const std::vector<std::string>& names,
                const char* jsonNameKey) {
        std::uint8_t v = rec_.Byte(offset);
        // For PosModel's four names, a stored 3 prints "3 (Q35/Q28/Q46)"; a stored 7 prints "7
        // (out of range)" and sets PosModelName to null.
        bool inRange = v < names.size();
        Field(con_, std::string(name) + ":",
              std::to_string(v) + (inRange ? " (" + names[v] + ")" : " (out of range)"),
              kSettingsColumn);
        doc_[name] = v;
        doc_[jsonNameKey] = inRange ? json(names[v]) : json(nullptr);
        return inRange;
    }

  private:
    Console& con_;
    json& doc_;
    const SettingsRecord& rec_;
};

// The record as the program would load it, with what was found said on stderr and in `doc`; the
// defaults when the file cannot be read.
SettingsRecord ReadRecord(const std::string& path, Console& con, json& doc) {
    SettingsRecord rec;  // all zero: a short file leaves the rest as the program starts with
    // Only the record is read: a longer file's extra bytes are ignored anyway.
    InputFile file(path, kAnyFileSize);
    // ReadHead reads at most kSettingsSize bytes, so a longer file costs no more to read; a
    // shorter one gives fewer bytes.
    auto bytes = file.ReadHead(kSettingsSize);
    if (!bytes) {
        rec = SettingsRecord::Defaults();
        std::error_code ec;
        // The exists check tells a missing file apart from one that is present but unreadable;
        // both still fall back to the defaults.
        if (!std::filesystem::exists(path, ec)) {
            con.err << path << " does not exist; showing the defaults a new file would hold\n";
        } else {
            con.err << DescribeFileError(path, file.error()) << "; showing the defaults\n";
        }
        doc["defaults"] = true;
        doc["short"] = false;
    } else {
        // The record is all zero at this point, so a short file leaves zeros in the fields it does
        // not reach, as the stderr line says.
        LoadSettingsBytes(*bytes, rec);
        if (bytes->size() < kSettingsSize) {
            con.err << path << " holds " << bytes->size() << " of " << kSettingsSize
                    << " bytes; the fields it lacks show as zero\n";
        } else if (file.size() > kSettingsSize) {
            con.err << path << " is longer than " << kSettingsSize
                    << " bytes; the extra bytes are ignored\n";
        }
        doc["defaults"] = false;
        doc["short"] = bytes->size() < kSettingsSize;
    }
    return rec;
}

}  // namespace

Outcome RunSettingsShow(const std::string& path, Console& con) {
    namespace off = settings_offset;
    json doc;
    doc["file"] = Printable(path);
    const SettingsRecord rec = ReadRecord(path, con, doc);

    Field(con, "File:", Printable(path), kSettingsColumn);
    SettingsPrinter p(con, doc, rec);
    p.Choice("LastTab", off::LastTab,
             {"Application", "Driver", "System Init", "Setting", "Edit Files"}, "LastTabName");
    p.Choice("PosModel", off::PosModel, {"Q14-S1", "Q23", "Q23-A", "Q35/Q28/Q46"}, "PosModelName");
    p.Text("BiosFile", off::BiosFile, kPathFieldSize);
    p.Flag("BiosEnabled", off::BiosEnabled);
    p.Text("MonitorFile", off::MonitorFile, kPathFieldSize);
    p.Flag("MonitorEnabled", off::MonitorEnabled);
    json appFiles = json::array();
    for (std::size_t i = 0; i < kAppFileCount; ++i) {
        std::string value = Printable(rec.AppFile(i));
        Field(con, "AppFiles[" + std::to_string(i) + "]:", value, kSettingsColumn);
        appFiles.push_back(value);
    }
    doc["AppFiles"] = appFiles;
    p.Flag("AppEnabled", off::AppEnabled);
    p.Text("FontFile", off::FontFile, kPathFieldSize);
    p.Flag("FontEnabled", off::FontEnabled);
    p.Text("KeyFileList", off::KeyFileList, kListFieldSize);
    p.Flag("KeyEnabled", off::KeyEnabled);
    p.Text("ParamFileList", off::ParamFileList, kListFieldSize);
    p.Flag("ParamEnabled", off::ParamEnabled);
    p.Text("DriverFile", off::DriverFile, kPathFieldSize);
    p.Flag("DriverEnabled", off::DriverEnabled);
    p.Text("DriverFontFile", off::DriverFontFile, kPathFieldSize);
    p.Flag("DriverFontEnabled", off::DriverFontEnabled);
    // The field's width is the gap up to the next field's offset, so it spans every byte between
    // SerialPart1 and the SerialEnabled flag.
    p.Text("SerialPart1", off::SerialPart1, off::SerialEnabled - off::SerialPart1);
    p.Flag("SerialEnabled", off::SerialEnabled);
    p.Text("SerialPart2", off::SerialPart2, off::UseUsb - off::SerialPart2);
    p.Choice("UseUsb", off::UseUsb, {"serial port", "USB"}, "UseUsbName");
    std::vector<std::string> ports;
    // Index 0 names COM1, so a stored 31 shows as COM32 and 32 or more is out of range.
    for (int i = 1; i <= 32; ++i)
        ports.push_back("COM" + std::to_string(i));
    p.Choice("PortIndex", off::PortIndex, ports, "PortName");
    std::vector<std::string> rates;
    for (std::uint32_t rate : kBaudRates)
        rates.push_back(std::to_string(rate) + " baud");
    // Choice first writes the rate's text to BaudRate; when the index is in range, that is
    // replaced here with the plain number, such as kBaudRates[0] for index 0. An out-of-range
    // index leaves it null.
    if (p.Choice("BaudIndex", off::BaudIndex, rates, "BaudRate"))
        doc["BaudRate"] = kBaudRates[rec.Byte(off::BaudIndex)];
    Field(con, "BlockDivisor:", std::to_string(rec.BlockDivisor()), kSettingsColumn);
    doc["BlockDivisor"] = rec.BlockDivisor();
    p.Flag("DeleteParamFiles", off::DeleteParamFiles);
    p.Flag("KbdSelected", off::KbdSelected);
    p.Text("KbdPath", off::KbdPath, kPathFieldSize);
    return Finish(doc, result::Ok);
}

void AddSettingsCommand(CommandRegistry& commands) {
    auto& path = commands.Hold<std::string>();
    auto* settings = commands.App().add_subcommand("settings", "Inspect the settings file");
    settings->require_subcommand(1);
    auto* settingsShow = settings->add_subcommand("show", "Show every field of the settings file");
    settingsShow->add_option("FILE", path, "Settings file (default: --settings)");
    commands.Add(settingsShow, [&path](const GlobalOptions& g, Console& con) {
        // An empty FILE, whether left out or given as "", falls back to the global --settings
        // path.
        return RunSettingsShow(path.empty() ? g.settings : path, con);
    });
}

}  // namespace dorvanes::cli
