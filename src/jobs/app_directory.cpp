#include "jobs/app_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "common/job_host.h"
#include "formats/bytes.h"
#include "jobs/end_step.h"
#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "monitor/file_commands.h"

namespace dorvanes {

namespace {

constexpr std::size_t kEntryFileNameSize = 17;
constexpr std::size_t kEntryNameOffset = 17;
constexpr std::size_t kEntryNameSize = 32;
constexpr std::size_t kEntryLoadAddress = 50;

constexpr std::uint16_t kProgramHeadSize = 20;
constexpr std::uint16_t kInfoReadSize = 260;
// A .bin program's block is the record itself; a structured one carries two more bytes.
constexpr std::size_t kBinBlockSize = kAppInfoSize;
constexpr std::size_t kStructuredBlockSize = 258;

// Types 0 to 3 are programs, fonts and the like; above them lie an application's own files.
constexpr std::uint8_t kLastNonParameterType = 3;

constexpr int kListingRounds = 3;
constexpr int kDeletionRounds = 1;
constexpr std::uint8_t kHighestSlot = static_cast<std::uint8_t>(kSlotCount - 1);

bool IsStructured(int variant) {
    return variant >= 2;
}

std::string TextField(const std::uint8_t* p, std::size_t width) {
    const auto* end = std::find(p, p + width, std::uint8_t{0});
    return std::string(p, end);
}

// Where the program's information block starts, from its first 20 bytes; nullopt when the
// header points before the start of the file.
std::optional<std::uint32_t> InfoBlockOffset(int variant,
                                             const std::array<std::uint8_t, kProgramHeadSize>& head,
                                             std::uint32_t loadAddress) {
    if (IsStructured(variant)) {
        const std::uint32_t words = static_cast<std::uint32_t>(head[8]) |
                                    static_cast<std::uint32_t>(head[9]) << 8 |
                                    static_cast<std::uint32_t>(head[10]) << 16;
        return words * 4 + 16;
    }
    const std::uint32_t infoAddress = ReadU32Be(head.data() + 4);
    if (infoAddress < loadAddress) return std::nullopt;
    return infoAddress - loadAddress;
}

// The 256-byte record from the block as read: a structured block loses its bytes 174 and 175.
AppInfoBlock RecordFromBlock(int variant, std::span<const std::uint8_t> block) {
    AppInfoBlock record;
    if (!IsStructured(variant)) {
        std::copy_n(block.begin(), kAppInfoSize, record.bytes.begin());
        return record;
    }
    std::copy_n(block.begin(), 174, record.bytes.begin());
    std::copy_n(block.begin() + 176, 4, record.bytes.begin() + 174);   // main address
    std::copy_n(block.begin() + 180, 4, record.bytes.begin() + 178);   // event address
    record.bytes[182] = block[184];                                    // application number
    std::copy_n(block.begin() + 185, 73, record.bytes.begin() + 183);  // the rest
    return record;
}

enum class RecordRead { Read, Skipped, Failed };

// A record read that came back shorter than asked: how far into its program file the bytes
// asked for reach. Only the file list, read after the records, tells whether the file is that
// short or the terminal lost bytes on the way.
struct ShortRead {
    std::size_t entry = 0;
    std::uint64_t end = 0;
};

// Reads entry k's information record into dir. Skipped leaves the record zero; Failed (a
// failed final close, or Stop) ends the directory read with `code`.
RecordRead ReadAppRecord(MonitorSession& session, int variant, AppDirectory& dir, std::size_t k,
                         ResultCode& code, std::vector<ShortRead>& shortReads) {
    const std::string fileName = dir.ProgramFileName(k);
    std::uint8_t handle = 0;
    code = FileOpen(session, FileMode::Read, fileName, file_owner::System, 0, handle);
    if (code == result::Stopped) return RecordRead::Failed;
    if (code != result::Ok) return RecordRead::Skipped;

    // Any failure from here on leaves the record zero; the handle is still given back.
    auto skip = [&](ResultCode failure) {
        code = failure;
        if (failure == result::Stopped) return RecordRead::Failed;
        FileClose(session, handle);
        return RecordRead::Skipped;
    };

    std::array<std::uint8_t, kProgramHeadSize> head{};
    std::uint16_t count = kProgramHeadSize;
    code = FileRead(session, handle, head, count, 0);
    if (code != result::Ok) return skip(code);
    // Header fields past what the terminal sent would be invented.
    if (count < kProgramHeadSize) {
        shortReads.push_back({k, kProgramHeadSize});
        return skip(result::FileFormatError);
    }

    const std::uint32_t loadAddress = ReadU32Be(dir.sysParaEntry[k].data() + kEntryLoadAddress);
    const auto offset = InfoBlockOffset(variant, head, loadAddress);
    if (!offset) return skip(result::FileFormatError);
    code = FileSeek(session, handle, *offset);
    if (code != result::Ok) return skip(code);

    std::array<std::uint8_t, kInfoReadSize> block{};
    count = kInfoReadSize;
    code = FileRead(session, handle, block, count, *offset);
    if (code != result::Ok) return skip(code);
    // A block that runs past the end of the file is not an information block.
    const std::size_t needed = IsStructured(variant) ? kStructuredBlockSize : kBinBlockSize;
    if (count < needed) {
        shortReads.push_back({k, std::uint64_t{*offset} + needed});
        return skip(result::FileFormatError);
    }

    code = FileClose(session, handle);
    if (code != result::Ok) return RecordRead::Failed;
    dir.appInfoRecord[k] = RecordFromBlock(variant, std::span(block).first(count));
    return RecordRead::Read;
}

// The slot named by an "Error APP -<n>" line, or `fallback` when the number is missing or
// beyond the last slot.
std::uint8_t SlotFromErrorLine(const std::string& line, std::uint8_t fallback) {
    const auto dash = line.find('-');
    std::size_t i = dash + 1;
    while (i < line.size() && line[i] == ' ')
        ++i;
    unsigned value = 0;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        if (value > kHighestSlot) return fallback;
    }
    return digits ? static_cast<std::uint8_t>(value) : fallback;
}

}  // namespace

std::string AppDirectory::ProgramFileName(std::size_t k) const {
    return TextField(sysParaEntry[k].data(), kEntryFileNameSize);
}

std::string AppDirectory::SysParaName(std::size_t k) const {
    return TextField(sysParaEntry[k].data() + kEntryNameOffset, kEntryNameSize);
}

const TerminalFileEntry* AppDirectory::FindFile(const std::string& name) const {
    for (const auto& entry : fileEntries) {
        if (entry.Name() == name) return &entry;
    }
    return nullptr;
}

std::string TrimTrailingSpaces(const std::string& text) {
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

int FindListLine(const AppDirectory& dir, const std::string& name) {
    const std::string wanted = TrimTrailingSpaces(name);
    for (std::size_t i = 0; i < dir.listLines.size(); ++i) {
        if (TrimTrailingSpaces(dir.listLines[i]) == wanted) return static_cast<int>(i);
    }
    return -1;
}

ResultCode ReadAppDirectory(MonitorSession& session, int variant, AppDirectory& dir) {
    dir.Clear();
    std::vector<std::uint8_t> sysPara;
    ResultCode code = ReadSysPara(session, sysPara);
    if (code != result::Ok) return code;

    std::copy_n(sysPara.begin() + kSysParaSlotStatus, kSlotCount, dir.slotStatus.begin());
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        if (dir.slotStatus[slot] == 0) continue;
        const std::size_t k = dir.appCount++;
        std::copy_n(sysPara.begin() + kSysParaEntries + kSysParaEntrySize * slot, kSysParaEntrySize,
                    dir.sysParaEntry[k].begin());
        dir.slotOfEntry[k] = static_cast<std::uint8_t>(slot);
    }
    if (dir.appCount == 0) return result::Ok;

    std::vector<ShortRead> shortReads;
    for (std::size_t k = 0; k < dir.appCount; ++k) {
        if (ReadAppRecord(session, variant, dir, k, code, shortReads) == RecordRead::Failed)
            return code;
    }

    code = ReadFileList(session, dir.fileEntries);
    if (dir.fileEntries.size() > kMaxFileEntries) dir.fileEntries.resize(kMaxFileEntries);
    if (code != result::Ok) return code;

    // What came back short of what the file list says the terminal holds was lost on the way:
    // a listing built on it would hide applications, and a table written back from it would
    // drop them.
    const auto listedSize = [&](const std::string& name) -> std::uint64_t {
        for (const auto& entry : dir.fileEntries) {
            if (entry.Owner() == file_owner::System && entry.Name() == name) return entry.Size();
        }
        return 0;
    };
    session.sysParaListedSize = static_cast<std::uint32_t>(listedSize(kSysParaName));
    if (sysPara.size() < SysParaWholeSize(session)) return result::NoReply;
    for (const ShortRead& read : shortReads) {
        if (listedSize(dir.ProgramFileName(read.entry)) >= read.end) return result::NoReply;
    }
    return result::Ok;
}

ResultCode ListApplications(MonitorSession& session, int variant, int selectIndex,
                            AppDirectory& dir) {
    JobHost& host = session.context.host;
    host.SetStatus("Reading application data...");
    // Read aside: a failed listing must leave the list and the directory behind it unchanged.
    AppDirectory fresh;
    const ResultCode code = ReadAppDirectory(session, variant, fresh);
    if (code != result::Ok) return code;

    for (std::size_t k = 0; k < fresh.appCount; ++k) {
        const std::string name = fresh.SysParaName(k);
        if (fresh.appInfoRecord[k].TrimmedName().empty() || name.empty()) continue;
        fresh.listLines.push_back(name);
        fresh.listEntries.push_back(static_cast<std::uint8_t>(k));
    }
    const bool selectable =
        selectIndex >= 0 && static_cast<std::size_t>(selectIndex) < fresh.listLines.size();
    fresh.selectedLine = selectable ? selectIndex : -1;
    dir = std::move(fresh);
    host.SetApplicationList(dir.listLines, dir.selectedLine);
    return result::Ok;
}

ResultCode HandshakeAndIdentify(MonitorSession& session, int rounds) {
    JobHost& host = session.context.host;
    ResultCode code = result::VerificationFail;
    for (int round = 0; round < rounds; ++round) {
        code = MonitorHandshake(session);
        if (code != result::Ok) return code;
        host.SetStatus("Verifying ...");
        code = IdentifyTerminal(session);
        if (code == result::Ok || code == result::Stopped) return code;
    }
    return code;
}

MonitorSession SessionForJob(const DownloadJob& job, TerminalLink& link, JobContext& context,
                             LzariEncoder* encoder) {
    MonitorSession session(link, context);
    session.portName = job.PortName();
    session.baud = job.BaudRate();
    session.useUsb = UsbAppliesTo(JobTab::Application, job.useUsb);
    session.encoder = encoder;
    return session;
}

ResultCode ListApplicationsJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                               TerminalLink& link, LzariEncoder* encoder) {
    MonitorSession session = SessionForJob(job, link, context, encoder);
    ResultCode code = HandshakeAndIdentify(session, kListingRounds);
    if (code == result::Ok) code = ListApplications(session, session.variant, 0, dir);
    EndMonitorJob(code, session);

    if (code == result::Ok) {
        // Only a listing that succeeded may say the terminal is empty; a failure keeps its
        // own message.
        context.host.SetStatus(dir.appCount == 0 ? "No Application!" : "");
    } else if (code == result::Stopped) {
        dir.Clear();
        context.host.SetApplicationList({}, -1);
    }
    return code;
}

ResultCode DeleteApplicationJob(const DownloadJob& job, JobContext& context, int listIndex,
                                AppDirectory& dir, TerminalLink& link, LzariEncoder* encoder) {
    if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= dir.listLines.size()) {
        // Nothing selected: nothing is opened, the controls come back at once.
        ShowResult(result::NoApplication, context.host);
        if (!context.closing.load()) context.host.EnableControls();
        return result::NoApplication;
    }

    // Everything the deletion needs from the last listing, which the new listing replaces.
    const std::size_t line = static_cast<std::size_t>(listIndex);
    const std::size_t entry = dir.listEntries[line];
    std::uint8_t slot = dir.appInfoRecord[entry].AppNumber();
    if (dir.listLines[line].find(kErrorAppMarker) != std::string::npos)
        slot = SlotFromErrorLine(dir.listLines[line], slot);
    const std::string programFile = dir.ProgramFileName(entry);
    const std::vector<TerminalFileEntry> files = dir.fileEntries;

    MonitorSession session = SessionForJob(job, link, context, encoder);
    ResultCode code = HandshakeAndIdentify(session, kDeletionRounds);
    if (code != result::Ok) {
        EndMonitorJob(code, session);
        return code;
    }

    auto fail = [&](ResultCode failure) {
        EndMonitorJob(failure, session);
        return failure;
    };
    for (const auto& file : files) {
        if (file.Owner() != slot || file.Type() <= kLastNonParameterType) continue;
        const std::string name = file.Name();
        const std::uint8_t type =
            name == "EnvFile" ? file_type::DownloadedParameter : file_type::Parameter;
        code = FileDeleteForced(session, name, slot, type);
        if (code != result::Ok) return fail(code);
    }
    code = FileDelete(session, programFile, file_owner::System);
    // A program file that is already gone still leaves its slot to be freed.
    if (code != result::Ok && code != result::FileNotFound) return fail(code);
    code = ClearAppSlot(session, slot);
    if (code != result::Ok) return fail(code);

    code = ListApplications(session, session.variant, listIndex, dir);
    EndMonitorJob(code, session);
    if (code == result::Ok) {
        context.host.SetStatus("Delete Application Complete!");
        if (line >= dir.listLines.size() && !dir.listLines.empty()) {
            dir.selectedLine = static_cast<int>(dir.listLines.size() - 1);
            context.host.SetApplicationList(dir.listLines, dir.selectedLine);
        }
    }
    return code;
}

}  // namespace dorvanes
