#include "monitor/directory.h"

#include <algorithm>
#include <optional>
#include <span>

#include "formats/bytes.h"
#include "monitor/file_commands.h"

namespace dorvanes {

namespace {

constexpr std::size_t kEntryFileNameSize = 17;
constexpr std::size_t kEntryNameOffset = 17;
constexpr std::size_t kEntryNameSize = 32;
constexpr std::size_t kEntryLoadAddress = 50;

constexpr std::uint16_t kProgramHeadSize = 20;
constexpr std::uint16_t kInfoReadSize = StructuredInfoBlock::kSize;

bool IsStructured(int variant) {
    return variant >= 2;
}

std::string TextField(const std::uint8_t* p, std::size_t width) {
    const auto* end = std::find(p, p + width, std::uint8_t{0});
    return std::string(p, end);
}

// Where the program's information block starts in the terminal file, from its first 20 bytes;
// nullopt when the header points before the start of the file.
std::optional<std::uint64_t> InfoBlockOffset(int variant, std::span<const std::uint8_t> head,
                                             std::uint32_t loadAddress) {
    if (IsStructured(variant)) return StructuredInfoOffset(head);
    return StoredImageInfoOffset(head, loadAddress);
}

// The 256-byte record from the block as read.
AppInfoBlock RecordFromBlock(int variant, std::span<const std::uint8_t> block) {
    if (!IsStructured(variant)) {
        AppInfoBlock record;
        std::copy_n(block.begin(), kAppInfoSize, record.bytes.begin());
        return record;
    }
    StructuredInfoBlock structured;
    std::copy(block.begin(), block.end(), structured.bytes.begin());
    return structured.Record();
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
    if (!offset || *offset > UINT32_MAX) return skip(result::FileFormatError);
    const auto at = static_cast<std::uint32_t>(*offset);
    code = FileSeek(session, handle, at);
    if (code != result::Ok) return skip(code);

    std::array<std::uint8_t, kInfoReadSize> block{};
    count = kInfoReadSize;
    code = FileRead(session, handle, block, count, at);
    if (code != result::Ok) return skip(code);
    // A block that runs past the end of the file is not an information block.
    const std::size_t needed = IsStructured(variant) ? StructuredInfoBlock::kUsed : kAppInfoSize;
    if (count < needed) {
        shortReads.push_back({k, std::uint64_t{at} + needed});
        return skip(result::FileFormatError);
    }

    code = FileClose(session, handle);
    if (code != result::Ok) return RecordRead::Failed;
    dir.appInfoRecord[k] = RecordFromBlock(variant, std::span(block).first(count));
    return RecordRead::Read;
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

}  // namespace dorvanes
