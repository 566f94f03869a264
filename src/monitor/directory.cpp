#include "monitor/directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <span>

#include "formats/bytes.h"
#include "monitor/download.h"
#include "monitor/file_commands.h"

namespace dorvanes {

namespace {

constexpr std::size_t kEntryFileNameSize = 17;
constexpr std::size_t kEntryNameOffset = 17;
constexpr std::size_t kEntryNameSize = 32;
constexpr std::size_t kEntryLoadAddress = 50;

constexpr std::uint16_t kProgramHeadRead = 20;
constexpr std::uint16_t kInfoReadSize = StructuredInfoBlock::kSize;
constexpr std::uint16_t kMarkerSize = sizeof(kAppCrcMarker) - 1;

// A refusal may be the terminal busy for a moment; a listing that left the program out, or
// called it damaged, on one refusal would mislead the operator.
constexpr int kReadTries = 3;

// The rebuilt table: as long as one read of it takes, the fields beyond the tool's kept as
// zeroes, as a fresh file system has them.
constexpr std::size_t kRebuiltTableSize = kMaxFileRead;
// Where a headered program's information block lies depends on its load address, which only
// "SysPara" kept: candidates from coarse to fine alignment, each checked against the block's
// own slot, time stamp and addresses, at most this many.
constexpr std::array<std::uint32_t, 5> kLoadAlignments = {0x10000, 0x1000, 0x100, 0x10, 0x4};
constexpr int kMaxLoadProbes = 64;
constexpr std::size_t kInfoTimeOffset = 160;
constexpr std::size_t kInfoTimeSize = 14;
constexpr std::size_t kInfoAddressesOffset = 174;
constexpr std::size_t kAddressesSize = 8;
constexpr std::size_t kInfoSlotOffset = 182;
constexpr char kProgramFilePrefix[] = "AppFile";

bool IsStructured(int variant) {
    return variant >= 2;
}

std::string TextField(const std::uint8_t* p, std::size_t width) {
    const auto* end = std::find(p, p + width, std::uint8_t{0});
    return std::string(p, end);
}

// Stop, or a line that stays silent through a command's own retries: the read ends there.
bool EndsTheRead(ResultCode code) {
    return code == result::Stopped || code == result::NoReply;
}

// The size the file list gives a system-owned file, or nullopt when it is not there.
std::optional<std::uint32_t> ListedSize(const std::vector<TerminalFileEntry>& files,
                                        const std::string& name) {
    for (const auto& entry : files) {
        if (entry.Owner() == file_owner::System && entry.Name() == name) return entry.Size();
    }
    return std::nullopt;
}

ResultCode ReadList(MonitorSession& session, std::vector<TerminalFileEntry>& files) {
    const ResultCode code = ReadFileList(session, files);
    if (files.size() > kMaxFileEntries) files.resize(kMaxFileEntries);
    return code;
}

// Where the program's information block starts in the terminal file, from its first 20 bytes;
// nullopt when the header points before the start of the file.
std::optional<std::uint64_t> InfoBlockOffset(int variant, std::span<const std::uint8_t> head,
                                             std::uint32_t loadAddress) {
    if (IsStructured(variant)) return StructuredInfoOffset(head);
    return StoredImageInfoOffset(head, loadAddress);
}

// The bytes of the block a record is made of.
std::size_t InfoBlockUsed(int variant) {
    return IsStructured(variant) ? StructuredInfoBlock::kUsed : kAppInfoSize;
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

// One try at reading something from a program file.
struct ReadTry {
    enum class Kind {
        Done,
        Refused,  // the terminal answered a command with a status (in `code`)
        Short,    // a read brought fewer bytes than asked
        Invalid,  // the header locates no block inside a file
        Failed,   // Stop, no reply, or a final close refused (in `code`): the read ends
    };
    Kind kind = Kind::Done;
    ResultCode code = result::Ok;
    // How long the file must be for what was asked of it (0: not known yet): where the
    // information block ends, or the bytes a short read asked for reach.
    std::uint64_t end = 0;
};

ReadTry Refusal(ResultCode code) {
    return {EndsTheRead(code) ? ReadTry::Kind::Failed : ReadTry::Kind::Refused, code, 0};
}

// Entry k's information record, in one open of its program file.
ReadTry ReadRecordOnce(MonitorSession& session, int variant, const AppDirectory& dir, std::size_t k,
                       AppInfoBlock& record) {
    std::uint8_t handle = 0;
    ResultCode code =
        FileOpen(session, FileMode::Read, dir.ProgramFileName(k), file_owner::System, 0, handle);
    if (code != result::Ok) return Refusal(code);
    // Every way out but Stop and a silent line gives the handle back.
    auto close = [&](ReadTry outcome) {
        if (outcome.kind != ReadTry::Kind::Failed) FileClose(session, handle);
        return outcome;
    };

    std::array<std::uint8_t, kProgramHeadRead> head{};
    std::uint16_t count = kProgramHeadRead;
    code = FileRead(session, handle, head, count, 0);
    if (code != result::Ok) return close(Refusal(code));
    // Header fields past what the terminal sent would be invented.
    if (count < kProgramHeadRead) return close({ReadTry::Kind::Short, 0, kProgramHeadRead});

    const std::uint32_t loadAddress = ReadU32Be(dir.sysParaEntry[k].data() + kEntryLoadAddress);
    const auto offset = InfoBlockOffset(variant, head, loadAddress);
    if (!offset || *offset > UINT32_MAX) return close({ReadTry::Kind::Invalid, 0, 0});
    const auto at = static_cast<std::uint32_t>(*offset);
    const std::uint64_t blockEnd = std::uint64_t{at} + InfoBlockUsed(variant);
    // A refusal from here on still tells how long the file must be: one shorter than that was
    // cut short, whatever the terminal made of a seek past its end.
    auto refused = [&](ResultCode failure) {
        ReadTry outcome = Refusal(failure);
        outcome.end = blockEnd;
        return close(outcome);
    };
    code = FileSeek(session, handle, at);
    if (code != result::Ok) return refused(code);

    std::array<std::uint8_t, kInfoReadSize> block{};
    count = kInfoReadSize;
    code = FileRead(session, handle, block, count, at);
    if (code != result::Ok) return refused(code);
    // A block that runs past the end of the file is not an information block.
    if (count < InfoBlockUsed(variant)) return close({ReadTry::Kind::Short, 0, blockEnd});

    code = FileClose(session, handle);
    if (code != result::Ok) return {ReadTry::Kind::Failed, code, 0};
    record = RecordFromBlock(variant, std::span(block).first(count));
    return {ReadTry::Kind::Done, result::Ok, blockEnd};
}

// The last bytes of a program file of `size` bytes (as listed), in one open: Done when they
// are the end marker, Invalid when they are not.
ReadTry ReadTailOnce(MonitorSession& session, const std::string& name, std::uint32_t size) {
    std::uint8_t handle = 0;
    ResultCode code = FileOpen(session, FileMode::Read, name, file_owner::System, 0, handle);
    if (code != result::Ok) return Refusal(code);
    auto close = [&](ReadTry outcome) {
        if (outcome.kind != ReadTry::Kind::Failed) FileClose(session, handle);
        return outcome;
    };
    const std::uint32_t at = size - kMarkerSize;
    code = FileSeek(session, handle, at);
    if (code != result::Ok) return close(Refusal(code));
    std::array<std::uint8_t, kMarkerSize> tail{};
    std::uint16_t count = kMarkerSize;
    code = FileRead(session, handle, tail, count, at);
    if (code != result::Ok) return close(Refusal(code));
    if (count < kMarkerSize) return close({ReadTry::Kind::Short, 0, size});
    code = FileClose(session, handle);
    if (code != result::Ok) return {ReadTry::Kind::Failed, code, 0};
    const bool marked = std::memcmp(tail.data(), kAppCrcMarker, kMarkerSize) == 0;
    return {marked ? ReadTry::Kind::Done : ReadTry::Kind::Invalid, result::Ok, 0};
}

template <class Once>
ReadTry WithRetries(Once once) {
    ReadTry outcome;
    for (int i = 0; i < kReadTries; ++i) {
        outcome = once();
        if (outcome.kind != ReadTry::Kind::Refused) break;
    }
    return outcome;
}

// ---- the table rebuild ----

// The slot a file named "AppFile<n>" stands for, n from 0 to 24 written without leading zeros.
std::optional<std::uint8_t> ProgramFileSlot(const std::string& name) {
    const std::size_t prefix = std::strlen(kProgramFilePrefix);
    if (name.compare(0, prefix, kProgramFilePrefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix);
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= kSlotCount) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// An open program file of known size, read in pieces that all lie inside it.
class ProgramReader {
  public:
    ProgramReader(MonitorSession& session, std::uint8_t handle, std::uint32_t size)
        : session_(session), handle_(handle), size_(size) {}

    // Reads `buf.size()` bytes at `at`. A read that comes back short of bytes the file holds
    // lost them on the way: 255.
    ResultCode ReadAt(std::uint32_t at, std::span<std::uint8_t> buf) {
        ResultCode code = FileSeek(session_, handle_, at);
        if (code != result::Ok) return code;
        auto count = static_cast<std::uint16_t>(buf.size());
        code = FileRead(session_, handle_, buf, count, at);
        if (code == result::Ok && count < buf.size()) return result::NoReply;
        return code;
    }
    std::uint32_t Size() const { return size_; }

  private:
    MonitorSession& session_;
    std::uint8_t handle_;
    std::uint32_t size_;
};

// What a program file gives for its slot's entry, or why it gives nothing.
struct Located {
    bool found = false;
    SysParaChange change;
    std::string reason;
};

bool LooksStamped(const AppInfoBlock& block, std::uint8_t slot) {
    const auto* time = block.bytes.data() + kInfoTimeOffset;
    return block.bytes[kInfoSlotOffset] == slot &&
           std::all_of(time, time + kInfoTimeSize,
                       [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

void TakeRecord(const AppInfoBlock& record, std::uint32_t loadAddress, Located& out) {
    std::copy_n(record.bytes.begin(), out.change.appName.size(), out.change.appName.begin());
    out.change.loadAddress = loadAddress;
    out.change.mainAddress = ReadU32Be(record.bytes.data() + kInfoAddressesOffset);
    out.change.eventAddress = ReadU32Be(record.bytes.data() + kInfoAddressesOffset + 4);
    out.found = true;
}

// A headered program's block at image offset Q - A, its entry table at P - A: the load address
// A is the one where the block carries the slot, a time stamp, and the entry table's addresses.
ResultCode LocateHeadered(ProgramReader& file, std::span<const std::uint8_t> head,
                          std::optional<std::uint32_t> hint, Located& out) {
    const std::uint32_t entryTable = ReadU32Be(head.data());
    const std::uint32_t block = ReadU32Be(head.data() + 4);
    // Both must lie before the end marker.
    const std::int64_t room = std::int64_t{file.Size()} - kMarkerSize;
    const std::int64_t lowest =
        std::max<std::int64_t>({0, std::int64_t{block} + std::int64_t{kAppInfoSize} - room,
                                std::int64_t{entryTable} + std::int64_t{kAddressesSize} - room});
    const std::int64_t highest = std::min(block, entryTable);

    std::set<std::uint32_t> tried;
    int probes = 0;
    auto probe = [&](std::uint32_t load, bool& hit) -> ResultCode {
        hit = false;
        if (load < lowest || load > highest || !tried.insert(load).second) return result::Ok;
        ++probes;
        AppInfoBlock record;
        ResultCode code = file.ReadAt(block - load, record.bytes);
        if (code != result::Ok || !LooksStamped(record, out.change.slot)) return code;
        std::array<std::uint8_t, kAddressesSize> addresses{};
        code = file.ReadAt(entryTable - load, addresses);
        if (code != result::Ok) return code;
        if (!std::equal(addresses.begin(), addresses.end(),
                        record.bytes.begin() + kInfoAddressesOffset))
            return result::Ok;
        TakeRecord(record, load, out);
        hit = true;
        return result::Ok;
    };

    bool hit = false;
    if (hint) {
        const ResultCode code = probe(*hint, hit);
        if (code != result::Ok || hit) return code;
    }
    for (const std::uint32_t step : kLoadAlignments) {
        if (highest < lowest) break;
        for (std::int64_t load = highest / step * step; load >= lowest; load -= step) {
            if (probes >= kMaxLoadProbes) break;
            const ResultCode code = probe(static_cast<std::uint32_t>(load), hit);
            if (code != result::Ok || hit) return code;
        }
    }
    out.reason = "its information block was not found";
    return result::Ok;
}

ResultCode LocateStructured(ProgramReader& file, std::span<const std::uint8_t> head, Located& out) {
    const std::uint64_t at = StructuredInfoOffset(head);
    if (at + StructuredInfoBlock::kUsed + kMarkerSize > file.Size()) {
        out.reason = "its information block lies beyond its end";
        return result::Ok;
    }
    StructuredInfoBlock block;
    const std::size_t size =
        std::min<std::uint64_t>(StructuredInfoBlock::kSize, file.Size() - kMarkerSize - at);
    const ResultCode code =
        file.ReadAt(static_cast<std::uint32_t>(at), std::span(block.bytes).first(size));
    if (code != result::Ok) return code;
    const AppInfoBlock record = block.Record();
    if (!LooksStamped(record, out.change.slot)) {
        out.reason = "its information block does not name its slot";
        return result::Ok;
    }
    TakeRecord(record, 0, out);
    return result::Ok;
}

// One try at program file `name` of `size` bytes for the slot in out.change: Refused and
// Failed as the listing's reads; what it gives, or why it gives nothing, is in `out`.
ReadTry LocateOnce(MonitorSession& session, int variant, const std::string& name,
                   std::uint32_t size, std::optional<std::uint32_t> hint, Located& out) {
    std::uint8_t handle = 0;
    ResultCode code = FileOpen(session, FileMode::Read, name, file_owner::System, 0, handle);
    if (code != result::Ok) return Refusal(code);
    ProgramReader file(session, handle, size);
    auto close = [&](ResultCode failure) -> ReadTry {
        if (EndsTheRead(failure)) return Refusal(failure);
        FileClose(session, handle);
        return failure == result::Ok ? ReadTry{} : Refusal(failure);
    };

    std::array<std::uint8_t, kMarkerSize> tail{};
    code = file.ReadAt(size - kMarkerSize, tail);
    if (code != result::Ok) return close(code);
    if (std::memcmp(tail.data(), kAppCrcMarker, kMarkerSize) != 0) {
        out.reason = "it does not end with \"APP CRC OK\": its download stopped part-way";
        return close(result::Ok);
    }
    std::array<std::uint8_t, kProgramHeadRead> head{};
    code = file.ReadAt(0, head);
    if (code != result::Ok) return close(code);
    code = IsStructured(variant) ? LocateStructured(file, head, out)
                                 : LocateHeadered(file, head, hint, out);
    if (code != result::Ok) return close(code);
    const auto& appName = out.change.appName;
    if (out.found && std::all_of(appName.begin(), appName.end(),
                                 [](std::uint8_t c) { return c == 0 || c == ' '; })) {
        out.found = false;
        out.reason = "its information block has no name";
    }
    code = FileClose(session, handle);
    return code == result::Ok ? ReadTry{} : ReadTry{ReadTry::Kind::Failed, code, 0};
}

// The load address the old table still gives slot `slot`, when its entry was read whole and
// names the slot's program file.
std::optional<std::uint32_t> LoadHint(const std::vector<std::uint8_t>& old, std::uint8_t slot,
                                      const std::string& name) {
    const std::size_t entry = kSysParaEntries + kSysParaEntrySize * slot;
    if (old.size() < entry + kSysParaEntrySize || old[kSysParaSlotStatus + slot] == 0)
        return std::nullopt;
    if (TextField(old.data() + entry, kEntryFileNameSize) != name) return std::nullopt;
    return ReadU32Be(old.data() + entry + kEntryLoadAddress);
}

}  // namespace

const char* ProgramStateName(ProgramState state) {
    switch (state) {
        case ProgramState::Complete:
            return "complete";
        case ProgramState::Incomplete:
            return "incomplete";
        case ProgramState::Missing:
            return "missing";
        case ProgramState::Unreadable:
            return "unreadable";
    }
    return "unreadable";
}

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
    ResultCode code = ReadSysParaAsIs(session, sysPara);
    const bool gone = code == result::FileNotFound;
    if (code != result::Ok && !gone) return code;
    if (gone || sysPara.size() < SysParaWholeSize(session)) {
        // Only the file list tells a table that is short on the terminal from one whose bytes
        // were lost on the way; every job would fail on the first, the second is a line fault.
        const ResultCode listed = ReadList(session, dir.fileEntries);
        if (listed != result::Ok) return listed;
        const auto size = ListedSize(dir.fileEntries, kSysParaName);
        session.sysParaListedSize = size.value_or(0);
        if (!size || *size < kSysParaMinSize) {
            dir.tableDamaged = true;
            return kAppTableDamaged;
        }
        return gone ? code : result::NoReply;
    }

    std::copy_n(sysPara.begin() + kSysParaSlotStatus, kSlotCount, dir.slotStatus.begin());
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        if (dir.slotStatus[slot] == 0) continue;
        const std::size_t k = dir.appCount++;
        std::copy_n(sysPara.begin() + kSysParaEntries + kSysParaEntrySize * slot, kSysParaEntrySize,
                    dir.sysParaEntry[k].begin());
        dir.slotOfEntry[k] = static_cast<std::uint8_t>(slot);
    }
    if (dir.appCount == 0) return result::Ok;

    std::array<ReadTry, kSlotCount> reads{};
    for (std::size_t k = 0; k < dir.appCount; ++k) {
        reads[k] = WithRetries(
            [&] { return ReadRecordOnce(session, variant, dir, k, dir.appInfoRecord[k]); });
        if (reads[k].kind == ReadTry::Kind::Failed) return reads[k].code;
    }

    code = ReadList(session, dir.fileEntries);
    if (code != result::Ok) return code;

    // What came back short of what the file list says the terminal holds was lost on the way:
    // a listing built on it would hide applications, and a table written back from it would
    // drop them.
    const auto listedSysPara = ListedSize(dir.fileEntries, kSysParaName);
    session.sysParaListedSize = listedSysPara.value_or(0);
    if (sysPara.size() < SysParaWholeSize(session)) return result::NoReply;
    std::array<std::optional<std::uint32_t>, kSlotCount> sizes{};
    for (std::size_t k = 0; k < dir.appCount; ++k) {
        sizes[k] = ListedSize(dir.fileEntries, dir.ProgramFileName(k));
        if (reads[k].kind == ReadTry::Kind::Short && sizes[k] && *sizes[k] >= reads[k].end)
            return result::NoReply;
    }

    // A program is complete only when it ends with the marker its download writes last; a
    // download that stopped part-way leaves the blocks that arrived, new version and all.
    for (std::size_t k = 0; k < dir.appCount; ++k) {
        ProgramState state = ProgramState::Complete;
        if (!sizes[k]) {
            state = ProgramState::Missing;
        } else if (reads[k].kind == ReadTry::Kind::Short ||
                   (reads[k].end != 0 && *sizes[k] < reads[k].end + kMarkerSize)) {
            state = ProgramState::Incomplete;
        } else if (reads[k].kind != ReadTry::Kind::Done) {
            state = ProgramState::Unreadable;
        } else {
            const std::string name = dir.ProgramFileName(k);
            const ReadTry tail =
                WithRetries([&] { return ReadTailOnce(session, name, *sizes[k]); });
            if (tail.kind == ReadTry::Kind::Failed) return tail.code;
            // The list says the bytes are there: a read short of them lost them on the way.
            if (tail.kind == ReadTry::Kind::Short) return result::NoReply;
            if (tail.kind == ReadTry::Kind::Invalid) state = ProgramState::Incomplete;
            if (tail.kind == ReadTry::Kind::Refused) state = ProgramState::Unreadable;
        }
        dir.programState[k] = state;
        if (state != ProgramState::Complete) {
            dir.appInfoRecord[k] = AppInfoBlock{};
            dir.appInfoRecord[k].SetAppNumber(dir.slotOfEntry[k]);
        }
    }
    return result::Ok;
}

ResultCode RebuildAppTable(MonitorSession& session, int variant, TableRebuild& report) {
    report = TableRebuild{};
    std::vector<std::uint8_t> old;
    ResultCode code = ReadSysParaAsIs(session, old);
    const bool gone = code == result::FileNotFound;
    if (code != result::Ok && !gone) return code;
    std::vector<TerminalFileEntry> files;
    code = ReadList(session, files);
    if (code != result::Ok) return code;
    const auto listed = ListedSize(files, kSysParaName);
    session.sysParaListedSize = listed.value_or(0);
    if (listed && *listed >= kSysParaMinSize) {
        // A whole table is never rebuilt: its entries are what the operator installed.
        if (gone) return result::FileNotFound;
        return old.size() >= SysParaWholeSize(session) ? result::Ok : result::NoReply;
    }

    // The serial numbers and whatever else was still there stay; the slots come from the files.
    std::vector<std::uint8_t> table(kRebuiltTableSize, 0);
    std::copy_n(old.begin(), std::min(old.size(), table.size()), table.begin());
    std::fill_n(table.begin() + kSysParaSlotStatus, kSlotCount, 0);
    std::fill_n(table.begin() + kSysParaEntries, kSysParaEntrySize * kSlotCount, 0);

    for (const TerminalFileEntry& file : files) {
        const std::string name = file.Name();
        const auto slot = ProgramFileSlot(name);
        if (file.Owner() != file_owner::System || !slot || file.Type() > file_type::Program)
            continue;
        Located located;
        located.change.slot = *slot;
        if (file.Size() < std::uint32_t{kProgramHeadRead} + kMarkerSize) {
            located.reason = "it is shorter than a program: its download stopped part-way";
        } else {
            const auto hint = LoadHint(old, *slot, name);
            const ReadTry outcome = WithRetries([&] {
                located = Located{};
                located.change.slot = *slot;
                return LocateOnce(session, variant, name, file.Size(), hint, located);
            });
            if (outcome.kind == ReadTry::Kind::Failed) return outcome.code;
            if (outcome.kind == ReadTry::Kind::Refused)
                located.reason =
                    "the terminal refused to read it (" + std::to_string(int{outcome.code}) + ")";
        }
        if (!located.found) {
            report.leftOut.push_back({name, located.reason});
            continue;
        }
        PutProgramEntry(table, located.change);
        report.registered.push_back(
            {*slot, TextField(located.change.appName.data(), kEntryNameSize)});
    }
    if (ListedSize(files, kFontLibName)) PutFontEntry(table, kFontLibName);

    code = WriteSysPara(session, table);
    if (code != result::Ok) return code;
    session.sysParaListedSize = static_cast<std::uint32_t>(table.size());
    report.rebuilt = true;
    return result::Ok;
}

}  // namespace dorvanes
