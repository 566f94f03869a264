/*
 * Reads, edits and writes back the terminal's "SysPara" table through the monitor's file commands.
 * ReadSysParaAsIs opens the file, reads it once and closes it; ReadSysPara also turns a read
 * shorter than SysParaWholeSize into a failure. Each edit is a callback passed to
 * RewriteSystemFile with the file name and whole size, and it patches the table in memory:
 * PutProgramEntry fills a program slot, PutFontEntry the font library's entry, PutText the serial
 * numbers, and ClearAppSlot zeroes a slot. Fixed offsets place the slot status bytes at 36 and the
 * slot entries from 61, each 62 bytes long.
 */
#include "monitor/syspara.h"

#include <algorithm>

#include "formats/bytes.h"
#include "monitor/file_commands.h"

namespace dorvanes {

namespace {

constexpr std::uint8_t kSlotInUse = 3;
// Offsets inside one 62-byte program entry: the file name fills bytes 0-16, the 32-byte
// application name starts at 17 and ends at 48, and the three 4-byte addresses sit at 50, 54 and
// 58.
constexpr std::size_t kEntryFileName = 0;
constexpr std::size_t kEntryFileNameSize = 17;
constexpr std::size_t kEntryAppName = 17;
constexpr std::size_t kEntryLoad = 50;
constexpr std::size_t kEntryMain = 54;
constexpr std::size_t kEntryEvent = 58;
constexpr std::size_t kFontNameSize = 17;
// At most 16 characters go into a 17-byte name field, so its last byte is always left zero.
constexpr std::size_t kNameChars = 16;
// The serial numbers sit at the very start of the table: the first part in bytes 0-7, the second
// in bytes 8-31.
constexpr std::size_t kSerial1 = 0;
constexpr std::size_t kSerial1Size = 8;
constexpr std::size_t kSerial2 = 8;
constexpr std::size_t kSerial2Size = 24;
constexpr std::array<std::uint8_t, 4> kFontAddress = {0x00, 0x50, 0x00, 0x00};
constexpr int kSysParaWriteTries = 3;
constexpr std::uint8_t kWholeFile = 100;  // the progress a whole-file write carries

using Bytes = std::vector<std::uint8_t>;

// Clears `size` bytes at `at` and writes the text's first `size` characters there.
void PutText(Bytes& data, std::size_t at, std::size_t size, std::string_view text,
             std::size_t maxChars) {
    // Zeroing the whole field first means a shorter new text leaves no tail of the old one behind
    // it.
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), size, 0);
    // The copy stops at whichever of the three limits is smallest: "AppFile12" has 9 characters in
    // a 17-byte field with maxChars 16, so 9 are copied and bytes 9-16 stay zero.
    const std::size_t n = std::min({text.size(), size, maxChars});
    std::copy_n(text.begin(), n, data.begin() + static_cast<std::ptrdiff_t>(at));
}

// Slot 2 starts at 61 + 62 * 2 = 185. The last slot, 24, starts at 1549 and ends at 1611, which is
// where the font entry (1611-1627) and its address (1628-1631) follow, so the table needs the 1632
// bytes of kSysParaMinSize.
std::size_t EntryAt(std::size_t slot) {
    return kSysParaEntries + kSysParaEntrySize * slot;
}

}  // namespace

// There is no bounds check here: the caller keeps change.slot below kSlotCount and the table at
// least kSysParaMinSize long, as RegisterInSysPara does.
void PutProgramEntry(Bytes& data, const SysParaChange& change) {
    const std::size_t slot = change.slot;
    data[kSysParaSlotStatus + slot] = kSlotInUse;
    const std::size_t entry = EntryAt(slot);
    // The file name is built from the slot number alone, so slot 5 always gets "AppFile5",
    // whatever the program is called.
    PutText(data, entry + kEntryFileName, kEntryFileNameSize, "AppFile" + std::to_string(slot),
            kNameChars);
    // All 32 bytes of appName are copied, padding included, and nothing limits them to a text
    // length.
    std::copy(change.appName.begin(), change.appName.end(),
              data.begin() + static_cast<std::ptrdiff_t>(entry + kEntryAppName));
    WriteU32Be(change.loadAddress, data.data() + entry + kEntryLoad);
    WriteU32Be(change.mainAddress, data.data() + entry + kEntryMain);
    WriteU32Be(change.eventAddress, data.data() + entry + kEntryEvent);
}

void PutFontEntry(Bytes& data, const std::string& fontName) {
    PutText(data, kSysParaFontEntry, kFontNameSize, fontName, kNameChars);
    std::copy(kFontAddress.begin(), kFontAddress.end(),
              data.begin() + static_cast<std::ptrdiff_t>(kSysParaFontAddress));
}

// The listed size is capped at what one read takes and never falls below the bytes the tool edits:
// a listed size of 1500 gives 1632, and 1800 gives 1800 when kMaxFileRead is larger.
std::size_t SysParaWholeSize(const MonitorSession& session) {
    return std::max(kSysParaMinSize,
                    std::min<std::size_t>(session.sysParaListedSize, kMaxFileRead));
}

ResultCode ReadSysPara(MonitorSession& session, std::vector<std::uint8_t>& data) {
    const ResultCode code = ReadSysParaAsIs(session, data);
    if (code != result::Ok) return code;
    // A short read is cleared, so a caller never receives part of the table that it might later
    // write back.
    if (data.size() >= SysParaWholeSize(session)) return result::Ok;
    data.clear();
    return result::NoReply;
}

ResultCode ReadSysParaAsIs(MonitorSession& session, std::vector<std::uint8_t>& data) {
    data.clear();
    std::uint8_t handle = 0;
    ResultCode code = FileOpen(session, FileMode::Read, kSysParaName, file_owner::System,
                               file_type::SystemParameter, handle);
    if (code != result::Ok) return code;
    // The buffer is sized to the largest read; count goes in as that capacity and comes back as
    // the number of bytes actually received.
    data.resize(kMaxFileRead);
    std::uint16_t count = kMaxFileRead;
    code = FileRead(session, handle, data, count, 0);
    if (code != result::Ok) {
        data.clear();
        // The handle is closed even after a failed read, but the read's code is the one returned.
        FileClose(session, handle);
        return code;
    }
    data.resize(count);
    code = FileClose(session, handle);
    // A failed close discards the bytes, because the read is not counted as complete.
    if (code != result::Ok) data.clear();
    return code;
}

ResultCode WriteSysPara(MonitorSession& session, const std::vector<std::uint8_t>& data) {
    std::uint8_t handle = 0;
    ResultCode code = FileOpen(session, FileMode::Write, kSysParaName, file_owner::System,
                               file_type::SystemParameter, handle);
    if (code != result::Ok) return code;
    ResultCode written = result::NoReply;
    // Each failed write seeks back to 0, so the next attempt rewrites the file from its start
    // instead of appending after a partial write. A failed seek ends the call at once with the
    // seek's code.
    for (int i = 0; i < kSysParaWriteTries; ++i) {
        written = FileWrite(session, handle, data, kWholeFile);
        if (written == result::Ok) break;
        const ResultCode sought = FileSeek(session, handle, 0);
        if (sought != result::Ok) return sought;
    }
    const ResultCode closed = FileClose(session, handle);
    // A write failure outranks the close's code. After three failed writes, the last write's code
    // is returned.
    return written != result::Ok ? written : closed;
}

ResultCode RegisterInSysPara(MonitorSession& session, int kind, const SysParaChange& change) {
    switch (kind) {
        case 0:
        case 1:
            // Slot 0 is the manager, 1-24 the applications; there is no entry for any other.
            if (change.slot >= kSlotCount) return result::TooManyApplications;
            // The table is rewritten using the whole size, so that slots beyond the edited one
            // survive.
            return RewriteSystemFile(session, kSysParaName, SysParaWholeSize(session),
                                     [&](Bytes& data) { PutProgramEntry(data, change); });
        case 2:
            return RewriteSystemFile(session, kSysParaName, SysParaWholeSize(session),
                                     [&](Bytes& data) { PutFontEntry(data, change.fontName); });
        case 8:
            return RewriteSystemFile(
                session, kSysParaName, SysParaWholeSize(session), [&](Bytes& data) {
                    // An empty text means "keep the terminal's", not "erase it".
                    if (!change.serialPart1.empty()) {
                        // Here maxChars equals the field size, so an 8-character first part fills
                        // all 8 bytes and leaves no zero after it.
                        PutText(data, kSerial1, kSerial1Size, change.serialPart1, kSerial1Size);
                    }
                    if (!change.serialPart2.empty()) {
                        PutText(data, kSerial2, kSerial2Size, change.serialPart2, kSerial2Size);
                    }
                });
        default:
            // Kinds 3-7 and any unknown kind return Ok without touching the terminal.
            return result::Ok;
    }
}

ResultCode ClearAppSlot(MonitorSession& session, std::uint8_t slot) {
    // The rewrite runs even when slot is out of range; in that case the callback changes nothing.
    return RewriteSystemFile(session, kSysParaName, SysParaWholeSize(session), [&](Bytes& data) {
        if (slot < kSlotCount) {
            // The slot's status byte is zeroed together with all 62 bytes of its entry.
            data[kSysParaSlotStatus + slot] = 0;
            std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(EntryAt(slot)),
                        kSysParaEntrySize, 0);
        }
    });
}

}  // namespace dorvanes
