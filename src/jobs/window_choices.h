// The window's rules that need no widget: the application history, the stored file lists, what
// counts as something to download, which rows each model allows, and the file dialogs' texts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "formats/settings.h"
#include "jobs/app_directory.h"
#include "jobs/download_job.h"
#include "jobs/model_table.h"

namespace dorvanes {

inline constexpr std::size_t kMaxChosenFiles = 4;  // key and parameter files
inline constexpr std::size_t kSerialPart1Max = 8;
inline constexpr std::size_t kSerialPart2Max = 23;

using AppFileList = std::array<std::string, kAppFileCount>;

// Puts `path` first: an equal entry (exact, case-sensitive) moves to the front, otherwise the
// last entry falls off. No entry is lost or duplicated.
void InsertAppPath(AppFileList& appFiles, const std::string& path);
// Entry `index` moves to the front, the ones before it down one place.
void MoveAppFileToFront(AppFileList& appFiles, std::size_t index);
// The entries up to the first empty one.
std::vector<std::string> ListedAppFiles(const AppFileList& appFiles);

// The stored form of a key or parameter list: each path followed by ";".
std::string JoinFileList(const std::vector<std::string>& files);

// A path (or a stored list) the settings record can hold; a longer one is refused, never cut.
bool FitsPathField(const std::string& path);
bool FitsListField(const std::string& storedList);

// What the shown rows of a tab hold at the moment of Download: each row's tick and its text.
struct ShownRows {
    bool app = false;
    bool fontOrMonitor = false;      // 1029: Font Lib. (Application, Driver), Monitor (System Init)
    bool paramDriverOrBios = false;  // 1031: Param. File (Application), Driver, Bios (System Init)
    bool key = false;                // 1030: Key File (Application)
    bool serial = false, rebuild = false;
    std::string appText, fontOrMonitorText, paramDriverOrBiosText, keyText;
};
bool HasSomethingToDownload(JobTab tab, PosModel model, const ShownRows& rows);

// What the model choice allows on the Driver and System Init tabs (its row of the model table);
// everything on the other tabs.
ModelRules RulesFor(JobTab tab, PosModel model);

// The application dialog lists configuration lists (".txt") first when the last choice was one.
bool AppDialogListsConfigFirst(const std::string& firstAppFile);
// The parameter dialog opens in the application's folder with the last parameter file's name.
std::string ParamDialogInitialName(const std::string& appText, const std::string& firstParam);
// A command-line text naming a ".dwn" file (the extension compared case-sensitively).
bool IsDwnArgument(const std::string& text);

// What the operator is told when the serial numbers after `sent1` and `sent2` (the texts a job
// wrote) repeat one already given: a run of digits rolled over, or a text with none to count.
// One line per such number; empty when neither repeats.
std::string SerialRepeatWarning(const std::string& sent1, const std::string& sent2);

// The question Delete asks for list line `line` (< dir.listLines.size()): the application's
// name and the parameter files that go with it.
std::string DeletionQuestion(const AppDirectory& dir, std::size_t line);

// The job's stored fields into `record`; the reserved and keyboard-driver bytes stay as read.
// False when a text does not fit its field (that field is then left as it was).
bool StoreJobInSettings(const DownloadJob& job, JobTab lastTab, SettingsRecord& record);

}  // namespace dorvanes
