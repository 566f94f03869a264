/*
 * Backs the window's choices. It keeps the recent application files most-recent-first, checks that
 * paths and lists fit their settings fields, and decides whether a tab has anything to send. It
 * also builds dialog names, warnings and the deletion question, and writes a job into the settings
 * record. Tab and model checks go through the model table's rules.
 */
#include "jobs/window_choices.h"

#include <algorithm>
#include <cctype>

#include "jobs/application_job.h"

namespace dorvanes {

namespace {

// File types 0 to 3 are programs, fonts and the like; above them lie an application's own files.
constexpr std::uint8_t kLastNonParameterType = 3;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// ".xyz" occurring at or after the last "." of `text`.
bool HasExtensionAfterLastDot(const std::string& text, const std::string& ext) {
    const std::size_t dot = text.rfind('.');
    // Only what follows the last dot is searched: "a.dwn.bak" gives false for ".dwn", "a.dwn"
    // true.
    if (dot == std::string::npos) return false;
    return text.find(ext, dot) != std::string::npos;
}

}  // namespace

void InsertAppPath(AppFileList& appFiles, const std::string& path) {
    // A path already in the list is rotated to the front; a new one takes the last slot's place,
    // so the oldest entry drops out. With A,B,C,D, inserting C gives C,A,B,D and inserting E gives
    // E,A,B,C. The list must not be empty.
    auto match = std::find(appFiles.begin(), appFiles.end(), path);
    if (match == appFiles.end()) match = appFiles.end() - 1;
    std::rotate(appFiles.begin(), match, match + 1);
    appFiles[0] = path;
}

void MoveAppFileToFront(AppFileList& appFiles, std::size_t index) {
    // An index past the end is ignored; otherwise the entries before it move back one: index 2 of
    // A,B,C,D gives C,A,B,D.
    if (index >= appFiles.size()) return;
    std::rotate(appFiles.begin(), appFiles.begin() + static_cast<std::ptrdiff_t>(index),
                appFiles.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

std::vector<std::string> ListedAppFiles(const AppFileList& appFiles) {
    std::vector<std::string> listed;
    for (const std::string& path : appFiles) {
        // The first empty entry ends the list; entries after it are not listed.
        if (path.empty()) break;
        listed.push_back(path);
    }
    return listed;
}

std::string JoinFileList(const std::vector<std::string>& files) {
    std::string stored;
    // Every name, the last included, is followed by a semicolon: a and b give "a;b;", and no files
    // give an empty string.
    for (const std::string& file : files)
        stored += file + ";";
    return stored;
}

bool FitsPathField(const std::string& path) {
    // The length must stay strictly below the field size, and an embedded NUL is refused outright.
    return path.size() < kPathFieldSize && path.find('\0') == std::string::npos;
}

bool FitsListField(const std::string& storedList) {
    return storedList.size() < kListFieldSize && storedList.find('\0') == std::string::npos;
}

bool HasSomethingToDownload(JobTab tab, PosModel model, const ShownRows& r) {
    switch (tab) {
        case JobTab::Application:
            // The serial and rebuild ticks count on their own, with no file text needed.
            return (r.app && !r.appText.empty()) ||
                   (r.fontOrMonitor && !r.fontOrMonitorText.empty()) ||
                   (r.paramDriverOrBios && !r.paramDriverOrBiosText.empty()) ||
                   (r.key && !r.keyText.empty()) || r.serial || r.rebuild;
        case JobTab::Driver:
            // The font row counts only where the model's Driver rules allow it, so for Q23, Q23-A
            // and Q35 only a driver can make the tab downloadable.
            return (r.paramDriverOrBios && !r.paramDriverOrBiosText.empty()) ||
                   (RulesFor(tab, model).fontOrMonitor && r.fontOrMonitor &&
                    !r.fontOrMonitorText.empty());
        case JobTab::SystemInit:
            return (r.fontOrMonitor && !r.fontOrMonitorText.empty()) ||
                   (r.paramDriverOrBios && !r.paramDriverOrBiosText.empty());
        case JobTab::Setting:
        case JobTab::EditFiles:
            break;
    }
    return false;
}

ModelRules RulesFor(JobTab tab, PosModel model) {
    // Tabs and models without steps get the default rules: every row allowed, Set Base off and
    // Download on.
    return StepsFor(tab, model).rules;
}

bool AppDialogListsConfigFirst(const std::string& firstAppFile) {
    // Lowered first, so ".TXT" counts as well; IsDwnArgument, by contrast, matches ".dwn" only in
    // lower case.
    return HasExtensionAfterLastDot(Lower(firstAppFile), ".txt");
}

std::string ParamDialogInitialName(const std::string& appText, const std::string& firstParam) {
    // Without a folder in the application text the dialog starts where it likes; without a
    // parameter file chosen yet it opens in the application's folder with no name.
    const std::size_t appSlash = appText.rfind('/');
    const std::string folder =
        appSlash == std::string::npos ? std::string() : appText.substr(0, appSlash);
    // Only the name after the parameter file's last slash is kept: application "/u/app/main.bin"
    // and parameter "/x/p.prm" give "/u/app/p.prm".
    const std::size_t paramSlash = firstParam.rfind('/');
    const std::string name =
        paramSlash == std::string::npos ? firstParam : firstParam.substr(paramSlash + 1);
    if (folder.empty()) return name;
    return folder + "/" + name;
}

bool IsDwnArgument(const std::string& text) {
    return !text.empty() && HasExtensionAfterLastDot(text, ".dwn");
}

std::string SerialRepeatWarning(const std::string& sent1, const std::string& sent2) {
    std::string warning;
    for (const std::string* sent : {&sent1, &sent2}) {
        if (!SerialIncrementRepeats(*sent)) continue;
        const std::string next = IncrementSerialText(*sent);
        if (!warning.empty()) warning += '\n';
        // An increment that leaves the text unchanged means it has no trailing digits; any other
        // repeating increment is a rollover. Each repeating part adds its own line, and none gives
        // an empty string.
        warning += next == *sent ? "The serial number \"" + *sent +
                                       "\" has no digits at its end to count up: the next "
                                       "terminal would get it again."
                                 : "The serial number after \"" + *sent + "\" is \"" + next +
                                       "\": its digits rolled over, so it repeats one already "
                                       "given.";
    }
    return warning;
}

std::string DeletionQuestion(const AppDirectory& dir, std::size_t line) {
    const std::string name = TrimTrailingSpaces(dir.listLines[line]);
    const std::string question = "Delete the application \"" + name + "\" from the terminal?\n\n";
    // A damaged entry's slot is read from its text when it is deleted.
    if (name.find(kErrorAppMarker) != std::string::npos)
        return question + "Its parameter files go with it.";
    // `line` must index both listLines and listEntries; the entry's application number selects the
    // files it owns.
    const std::uint8_t slot = dir.appInfoRecord[dir.listEntries[line]].AppNumber();
    std::string files;
    for (const TerminalFileEntry& file : dir.fileEntries) {
        // Types 0 to 3 are skipped even when the slot owns them, so only the application's own
        // files are named.
        if (file.Owner() != slot || file.Type() <= kLastNonParameterType) continue;
        files += (files.empty() ? "" : ", ") + file.Name();
    }
    if (files.empty()) return question + "It has no parameter files on the terminal.";
    return question +
           "Its parameter files go with it, whether or not \"Delete files\" is ticked: " + files +
           ".";
}

bool StoreJobInSettings(const DownloadJob& job, JobTab lastTab, SettingsRecord& record) {
    namespace at = settings_offset;
    // A field that does not fit clears `fits` but does not stop the writing, so every other field
    // is still stored.
    bool fits = true;
    auto text = [&](std::size_t offset, std::size_t width, const std::string& value) {
        if (!record.SetText(offset, width, value)) fits = false;
    };
    auto flag = [&](std::size_t offset, bool value) { record.SetByte(offset, value ? 1 : 0); };

    record.SetByte(at::LastTab, static_cast<std::uint8_t>(lastTab));
    record.SetByte(at::PosModel, static_cast<std::uint8_t>(job.posModel));
    text(at::BiosFile, kPathFieldSize, job.biosFile);
    flag(at::BiosEnabled, job.biosEnabled);
    text(at::MonitorFile, kPathFieldSize, job.monitorFile);
    flag(at::MonitorEnabled, job.monitorEnabled);
    for (std::size_t i = 0; i < kAppFileCount; ++i) {
        if (!record.SetAppFile(i, job.appFiles[i])) fits = false;
    }
    flag(at::AppEnabled, job.appEnabled);
    text(at::FontFile, kPathFieldSize, job.fontFile);
    flag(at::FontEnabled, job.fontEnabled);
    text(at::KeyFileList, kListFieldSize, JoinFileList(job.keyFiles));
    flag(at::KeyEnabled, job.keyEnabled);
    text(at::ParamFileList, kListFieldSize, JoinFileList(job.paramFiles));
    flag(at::ParamEnabled, job.paramEnabled);
    text(at::DriverFile, kPathFieldSize, job.driverFile);
    flag(at::DriverEnabled, job.driverEnabled);
    text(at::DriverFontFile, kPathFieldSize, job.driverFontFile);
    flag(at::DriverFontEnabled, job.driverFontEnabled);
    // The serial texts have no width of their own: each runs up to the offset of the field after
    // it.
    text(at::SerialPart1, at::SerialEnabled - at::SerialPart1, job.serialPart1);
    flag(at::SerialEnabled, job.serialEnabled);
    text(at::SerialPart2, at::UseUsb - at::SerialPart2, job.serialPart2);
    flag(at::UseUsb, job.useUsb);
    record.SetByte(at::PortIndex, job.portIndex);
    record.SetByte(at::BaudIndex, job.baudIndex);
    flag(at::DeleteParamFiles, job.deleteParamFiles);
    return fits;
}

}  // namespace dorvanes
