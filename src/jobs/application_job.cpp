#include "jobs/application_job.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/job_host.h"
#include "formats/file_io.h"
#include "formats/key_file.h"
#include "formats/srecord.h"
#include "jobs/end_step.h"
#include "link/terminal_link.h"
#include "monitor/download.h"
#include "monitor/file_commands.h"
#include "monitor/session.h"
#include "monitor/syspara.h"

namespace dorvanes {

namespace {

namespace fs = std::filesystem;

constexpr int kConnectRounds = 3;
// A configuration list is read as fixed-size line buffers: longer lines arrive in pieces.
constexpr std::size_t kListPieceSize = 999;
constexpr std::size_t kAppNameSize = 32;
constexpr std::uint32_t kManagerLoadAddress = 0x00700000;
constexpr std::uint8_t kFirstAppSlot = 1;
constexpr std::uint8_t kLastAppSlot = 24;
constexpr std::uint8_t kLastNonParameterType = 3;
constexpr int kSerialRegistration = 8;

// A list holds a line of at most 999 characters for each program slot (0 to 24); twice that
// leaves room for blank lines and repeats.
constexpr std::uint64_t kMaxConfigurationListSize = 2 * 25 * (kListPieceSize + 1);

bool IsSubKind(AppImageKind kind) {
    return kind == AppImageKind::Q23saSub || kind == AppImageKind::Q35Sub;
}

bool IsMainKind(AppImageKind kind) {
    return kind == AppImageKind::Q23saMain || kind == AppImageKind::Q35Main;
}

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The download procedures' own refusals of a PC file (open, not a regular file, empty, too
// large), checked before anything on the terminal is deleted or created for it.
ResultCode CheckPcFile(const std::string& path) {
    const InputFile file(path, kMaxDownloadFileSize);
    if (file.error().refusal == FileRefusal::TooLarge) return result::FileTypeError;
    if (!file.ok() || file.size() == 0) return result::FileNotFound;
    return result::Ok;
}

// The font download's own header check, made before the terminal's "FontLib" is deleted.
ResultCode CheckFontFile(const std::string& path, int variant) {
    if (ResultCode code = CheckPcFile(path); code != result::Ok) return code;
    const auto head = ReadFileBytes(path, kFontHeaderSize);
    if (!head) return result::FileNotFound;
    if (head->size() < kFontHeaderSize) return result::FileFormatError;
    return FontHeaderAccepted(*head, variant) ? result::Ok : result::FileTypeError;
}

// A program of the job, read and judged, with the parameter files a configuration list gives it.
struct PlannedProgram {
    ProgramImage image;
    std::vector<std::string> paramFiles;
};

class ApplicationRun {
  public:
    ApplicationRun(const DownloadJob& job, JobContext& context, TerminalLink& link,
                   AppDirectory& directory, ApplicationJobState& state,
                   const ApplicationJobDialogs& dialogs, LzariEncoder* encoder)
        : job_(job),
          context_(context),
          host_(context.host),
          dir_(directory),
          state_(state),
          dialogs_(dialogs),
          session_(SessionForJob(job, link, context, encoder)) {
        download_.blockDivisor = job.blockDivisor;
        download_.localTime = LocalTimeNow;
    }

    ResultCode Run() {
        ResultCode code = Steps();
        context_.stopRequested.store(0);
        EndMonitorJob(code, session_);
        return code;
    }

  private:
    ResultCode Steps() {
        ResultCode code = HandshakeAndIdentify(session_, kConnectRounds);
        if (code != result::Ok) return code;
        variant_ = session_.variant;
        // Every PC file of the job is judged once the variant is known and before the terminal
        // is changed at all: a bad file found at its own step would leave a terminal half done.
        code = JudgeFiles();
        if (code != result::Ok) return code;
        code = SetClock(session_, LocalTimeNow());
        if (code != result::Ok) return code;
        host_.SetStatus("please exit");

        if (job_.rebuildFs) {
            host_.SetStatus("Rebuilding File System...");
            code = RebuildFileSystem(session_);
            if (code != result::Ok) return code;
        }

        code = InstallPrograms();
        if (code != result::Ok) return code;

        if (job_.fontEnabled) {
            // Judged again right before the old font goes: the file may have changed on disk
            // while the programs were sent, and a refused font must not cost the terminal its own.
            code = CheckFontFile(job_.fontFile, variant_);
            if (code != result::Ok) return code;
            FileDelete(session_, kFontLibName, file_owner::System);
            code = DownloadFontLibrary(session_, download_, job_.fontFile);
            if (code != result::Ok) return code;
        }

        if (job_.serialEnabled) {
            host_.SetStatus("Loading POS S/N...");
            SysParaChange change;
            change.serialPart1 = job_.serialPart1;
            change.serialPart2 = job_.serialPart2;
            code = RegisterInSysPara(session_, kSerialRegistration, change);
            if (code != result::Ok) return code;
            state_.serialPart1 = IncrementSerialText(job_.serialPart1);
            state_.serialPart2 = IncrementSerialText(job_.serialPart2);
        }

        if (job_.appEnabled) {
            code = ListApplications(session_, variant_, state_.currentListIndex, dir_);
            if (code != result::Ok) return code;
        }

        if (job_.paramEnabled) {
            code = ParameterStep();
            if (code != result::Ok) return code;
        }

        if (job_.keyEnabled) {
            if (variant_ != 0) return result::ModelNotSupported;
            const PasswordRequest ask =
                dialogs_.askPassword ? dialogs_.askPassword
                                     : PasswordRequest([] { return std::optional<std::string>(); });
            code = DownloadKeyFiles(session_, job_.keyFiles, ask);
            if (code != result::Ok) return code;
        }
        return result::Ok;
    }

    // The files the job will send, each read and judged as its own step would judge it, before
    // anything on the terminal changes.
    ResultCode JudgeFiles() {
        ResultCode code = ApplicationStep();
        if (code != result::Ok) return code;
        if (job_.fontEnabled) {
            code = CheckFontFile(job_.fontFile, variant_);
            if (code != result::Ok) return code;
        }
        if (job_.paramEnabled) {
            code = JudgeParameterFiles(job_.paramFiles);
            if (code != result::Ok) return code;
        }
        if (job_.keyEnabled) {
            for (const std::string& path : job_.keyFiles) {
                std::vector<KeyRecord> records;
                code = ReadKeyFileForDownload(path, records);
                if (code != result::Ok) return code;
            }
        }
        return result::Ok;
    }

    // Reads and judges the application file: one program, or a configuration list's programs
    // with their parameter files.
    ResultCode ApplicationStep() {
        const std::string& appFile = job_.appFiles[0];
        if (job_.appEnabled && HasExtension(appFile, ".txt")) return ConfigurationListStep(appFile);
        if (!job_.appEnabled) return result::Ok;

        PlannedProgram planned;
        const ResultCode code = LoadProgram(appFile, planned.image);
        if (code == result::Ok) programs_.push_back(std::move(planned));
        return code;
    }

    ResultCode ConfigurationListStep(const std::string& listPath) {
        usedList_ = true;
        FileError error;
        const auto bytes = ReadWholeFile(listPath, kMaxConfigurationListSize, &error);
        // A list that cannot be read is a missing PC file, as a missing program is.
        if (!bytes) {
            return error.refusal == FileRefusal::TooLarge ? result::FileTypeError
                                                          : result::FileNotFound;
        }
        const std::string text(bytes->begin(), bytes->end());

        const std::string folder = fs::path(listPath).parent_path().string();
        const auto lines = ParseConfigurationList(text, folder);
        // A list naming no program would end "Download Ok !" having sent nothing.
        if (lines.empty()) return result::NothingSelected;
        for (const auto& fields : lines) {
            PlannedProgram planned;
            ResultCode code = LoadProgram(fields.front(), planned.image);
            if (code != result::Ok) return code;
            planned.paramFiles.assign(fields.begin() + 1, fields.end());
            code = JudgeParameterFiles(planned.paramFiles);
            if (code != result::Ok) return code;
            programs_.push_back(std::move(planned));
        }
        return result::Ok;
    }

    // Parameter files that go to one application together: each must be one the download
    // takes, and no two may land on the same terminal file, where the second would silently
    // replace the first (every ".env" becomes "EnvFile").
    ResultCode JudgeParameterFiles(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            const ResultCode code = CheckPcFile(path);
            if (code != result::Ok) return code;
        }
        const auto clash = FindTerminalNameClash(paths);
        if (!clash) return result::Ok;
        const std::string& first = paths[clash->first];
        host_.ShowMessage("ERROR",
                          "\"" + first + "\" and \"" + paths[clash->second] +
                              "\" would both be stored as \"" + ParameterFileTerminalName(first) +
                              "\" on the terminal: choose one of them.",
                          MessageIcon::Error);
        return result::FileTypeError;
    }

    // Reads the program file (converting a ".dwn" to the ".bin" beside it) and judges it for
    // this terminal, on the one copy of it that will be sent.
    ResultCode LoadProgram(const std::string& path, ProgramImage& program) {
        ResultCode code = result::Ok;
        if (DwnToBinPath(path).empty()) {
            code = LoadProgramImage(path, std::nullopt, program);
        } else {
            std::string converted;
            std::string message;
            code = ConvertDwnToBin(path, converted, message);
            if (code == result::Ok)
                code = LoadProgramImage(converted, AppImageKind::Headered, program);
        }
        if (code != result::Ok) return code;
        code = InfoFor(program);
        if (code != result::Ok) return code;
        return CheckProgramImage(program, variant_);
    }

    // The application step on the terminal: each judged program in its slot, then the
    // parameter files a configuration list gives it. Without a program, only the listing.
    ResultCode InstallPrograms() {
        if (!job_.appEnabled) {
            return ListApplications(session_, variant_, state_.currentListIndex, dir_);
        }
        for (const PlannedProgram& planned : programs_) {
            ResultCode code = InstallProgram(planned.image);
            if (code != result::Ok) return code;
            for (const std::string& path : planned.paramFiles) {
                code = SendParameterFiles({path}, state_.currentAppNumber);
                if (code != result::Ok) return code;
            }
        }
        return result::Ok;
    }

    ResultCode InstallProgram(const ProgramImage& program) {
        vacatedSlot_.reset();
        ResultCode code = PrepareApplication(program);
        if (code != result::Ok) return code;
        code = SendProgram(program);
        if (code != result::Ok) UndoFailedProgram(code);
        return code;
    }

    ResultCode SendProgram(const ProgramImage& program) {
        download_.currentAppNumber = state_.currentAppNumber;
        const ResultCode code = DownloadProgram(session_, download_, program);
        // A manager always lands in slot 0, whatever was chosen for it.
        state_.currentAppNumber = download_.currentAppNumber;
        return code;
    }

    // A program that could not be sent whole leaves no trace the terminal would take for an
    // application: the part of it that was written goes, and a slot whose program is gone is
    // freed, so the table and the files agree and the next download of the same application
    // finds its way in. A file this job never opened is not touched (a refused open leaves the
    // terminal's as it was). Best effort: the failure reported stays the job's own. After Stop
    // the operator wants the line let go, so nothing more is sent (the next download of the
    // application still replaces what is left).
    void UndoFailedProgram(ResultCode failure) {
        if (failure == result::Stopped) return;
        const std::uint8_t written = download_.currentAppNumber;
        const bool opened = download_.fileOpened;
        // With the replaced program deleted first, the only file of that name is this job's.
        if (opened || written == vacatedSlot_) {
            const ResultCode removed =
                FileDeleteForced(session_, AppFileName(written), file_owner::System,
                                 written == 0 ? file_type::Manager : file_type::Program);
            if (removed == result::NoReply || removed == result::Stopped) return;
        }

        std::vector<std::uint8_t> emptied;
        if (vacatedSlot_) emptied.push_back(*vacatedSlot_);
        // A registered program written over in place (a manager, which is not deleted first)
        // is gone as well.
        if (opened && written != vacatedSlot_ && dir_.slotStatus[written] != 0)
            emptied.push_back(written);
        for (const std::uint8_t slot : emptied) {
            if (ClearAppSlot(session_, slot) != result::Ok) return;
        }
        // The window's list shows the terminal as it is now.
        if (!emptied.empty()) ListApplications(session_, variant_, state_.currentListIndex, dir_);
    }

    ResultCode SendParameterFiles(const std::vector<std::string>& paths, std::uint8_t owner) {
        download_.currentAppNumber = state_.currentAppNumber;
        return DownloadParameterFiles(session_, download_, paths, owner);
    }

    // Reads the directory and decides the judged program's slot, deleting an installed copy of
    // the same application.
    ResultCode PrepareApplication(const ProgramImage& program) {
        const ResultCode code = ListApplications(session_, variant_, state_.currentListIndex, dir_);
        if (code != result::Ok) return code;
        const AppImageKind kind = program.kind;
        const std::uint32_t loadAddress = program.loadAddress;
        const AppInfoBlock& info = program.info;

        const int entry = FindInstalledApplication(dir_, info.Name(), kind);
        if (entry >= 0) return ReplaceInstalled(static_cast<std::size_t>(entry));

        if (loadAddress == kManagerLoadAddress || IsMainKind(kind)) {
            state_.currentAppNumber = 0;
            state_.currentListIndex = 0;
            return result::Ok;
        }
        for (std::uint8_t slot = kFirstAppSlot; slot <= kLastAppSlot; ++slot) {
            if (dir_.slotStatus[slot] != 0) continue;
            state_.currentAppNumber = slot;
            state_.currentListIndex = slot - (dir_.slotStatus[0] == 0 ? 1 : 0);
            return result::Ok;
        }
        return result::TooManyApplications;
    }

    // A headered image suits only variants 0 and 1 and a structured one only the variants that
    // run its family; anything else is refused as a format the terminal cannot take.
    ResultCode InfoFor(const ProgramImage& image) const {
        switch (image.kind) {
            case AppImageKind::Headered:
                if (variant_ >= 2) return result::FileFormatError;
                return image.infoCode;
            case AppImageKind::Q23saMain:
            case AppImageKind::Q23saSub:
                if (variant_ != 2 && variant_ != 4 && variant_ != 5) return result::FileFormatError;
                return image.infoCode;
            case AppImageKind::Q35Main:
            case AppImageKind::Q35Sub:
                if (variant_ < 2 || variant_ > 5) return result::FileFormatError;
                return image.infoCode;
            case AppImageKind::Q35Monitor:
            case AppImageKind::Unknown:
                break;
        }
        return result::FileFormatError;
    }

    ResultCode ReplaceInstalled(std::size_t entry) {
        const std::uint8_t slot = dir_.slotOfEntry[entry];
        const auto line = std::find(dir_.listEntries.begin(), dir_.listEntries.end(), entry);
        const int listIndex =
            line == dir_.listEntries.end() ? 0 : static_cast<int>(line - dir_.listEntries.begin());
        SelectLine(listIndex);
        state_.currentListIndex = listIndex;
        state_.currentAppNumber = slot;

        if (job_.deleteParamFiles) {
            for (const auto& file : dir_.fileEntries) {
                if (file.Owner() != slot || file.Type() <= kLastNonParameterType) continue;
                const std::string name = file.Name();
                const std::uint8_t type =
                    name == "EnvFile" ? file_type::DownloadedParameter : file_type::Parameter;
                const ResultCode code = FileDeleteForced(session_, name, slot, type);
                if (code != result::Ok) return code;
            }
        }
        const ResultCode code =
            FileDelete(session_, dir_.ProgramFileName(entry), file_owner::System);
        // A program file already gone (a replacement that failed before, or the reply to this
        // delete lost) leaves a slot to fill again, not an application that can never be
        // replaced.
        if (code != result::Ok && code != result::FileNotFound) return code;
        vacatedSlot_ = slot;
        return result::Ok;
    }

    ResultCode ParameterStep() {
        if (dir_.appCount == 0) return result::NoApplication;
        std::uint8_t owner = state_.currentAppNumber;
        if (!job_.appEnabled || usedList_) {
            const auto chosen =
                dialogs_.askOwner ? dialogs_.askOwner(dir_, state_.currentListIndex) : std::nullopt;
            if (!chosen || *chosen < 0 ||
                static_cast<std::size_t>(*chosen) >= dir_.listLines.size())
                return result::Stopped;
            state_.currentListIndex = *chosen;
            SelectLine(*chosen);
            owner =
                dir_.appInfoRecord[dir_.listEntries[static_cast<std::size_t>(*chosen)]].AppNumber();
        }
        const ResultCode code = SendParameterFiles(job_.paramFiles, owner);
        if (code != result::Ok) return code;
        return ListApplications(session_, variant_, state_.currentListIndex, dir_);
    }

    void SelectLine(int line) {
        dir_.selectedLine = line;
        host_.SetApplicationList(dir_.listLines, line);
    }

    const DownloadJob& job_;
    JobContext& context_;
    JobHost& host_;
    AppDirectory& dir_;
    ApplicationJobState& state_;
    const ApplicationJobDialogs& dialogs_;
    MonitorSession session_;
    DownloadState download_;
    int variant_ = 0;
    bool usedList_ = false;
    std::vector<PlannedProgram> programs_;  // judged before the terminal is changed
    // The slot whose installed program the current replacement has removed.
    std::optional<std::uint8_t> vacatedSlot_;
};

}  // namespace

std::string IncrementSerialText(const std::string& text) {
    std::string out = text;
    std::size_t i = out.size();
    while (i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
        --i;
        if (out[i] != '9') {
            ++out[i];
            return out;
        }
        // A run of 9s rolls over; past the run's first digit the carry is dropped.
        out[i] = '0';
    }
    return out;
}

bool SerialIncrementRepeats(const std::string& text) {
    if (text.empty()) return false;
    const std::size_t last = text.find_last_not_of("0123456789");
    const std::size_t run = last == std::string::npos ? 0 : last + 1;  // the trailing digits
    if (run == text.size()) return true;                               // none: never changes
    return text.find_first_not_of('9', run) == std::string::npos;      // all 9s roll over
}

std::vector<std::vector<std::string>> ParseConfigurationList(std::string_view text,
                                                             const std::string& folder) {
    std::vector<std::vector<std::string>> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && end - pos < kListPieceSize && text[end] != '\n')
            ++end;
        if (end < text.size() && end - pos < kListPieceSize) ++end;  // the line end
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end;

        std::vector<std::string> fields;
        std::size_t i = 0;
        while (i < piece.size()) {
            auto separator = [&](std::size_t at) {
                return static_cast<unsigned char>(piece[at]) <= 0x20;
            };
            while (i < piece.size() && separator(i))
                ++i;
            const std::size_t start = i;
            while (i < piece.size() && !separator(i))
                ++i;
            if (i == start) continue;
            const fs::path name(std::string(piece.substr(start, i - start)));
            fields.push_back(name.is_absolute() || folder.empty()
                                 ? name.string()
                                 : (fs::path(folder) / name).string());
        }
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    return lines;
}

int FindInstalledApplication(const AppDirectory& dir, const std::string& name, AppImageKind kind) {
    const std::string wanted =
        TrimTrailingSpaces(name.substr(0, std::min(name.size(), kAppNameSize)));
    for (std::size_t k = 0; k < dir.appCount; ++k) {
        // The record's name gives the length compared; the registered name gives the bytes.
        const std::string registered = dir.SysParaName(k);
        std::string listed = dir.appInfoRecord[k].TrimmedName();
        if (listed.empty()) listed = TrimTrailingSpaces(registered);
        const std::size_t length = std::min(listed.size(), kAppNameSize);
        if (wanted.size() != length || registered.compare(0, length, wanted) != 0) continue;

        const bool managerEntry = k == 0 && dir.slotStatus[0] != 0;
        if (IsSubKind(kind)) {
            if (managerEntry) continue;
            return static_cast<int>(k);
        }
        if (IsMainKind(kind)) return managerEntry ? static_cast<int>(k) : -1;
        return static_cast<int>(k);
    }
    return -1;
}

ResultCode ApplicationJob(const DownloadJob& job, JobContext& context, TerminalLink& link,
                          AppDirectory& directory, ApplicationJobState& state,
                          const ApplicationJobDialogs& dialogs, LzariEncoder* encoder) {
    return ApplicationRun(job, context, link, directory, state, dialogs, encoder).Run();
}

}  // namespace dorvanes
