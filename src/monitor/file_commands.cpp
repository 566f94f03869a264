/*
 * Wraps the terminal's file commands as framed monitor requests sent through ExchangeTries on a
 * MonitorSession. FileOpen takes a handle from its reply, and seek, read, write, set-length and
 * close work on that handle, while delete works by name and owner. Reads re-seek to the caller's
 * offset before a retry, and writes may compress the data according to the session.
 * RewriteSystemFile chains these calls: it reads a system parameter file in one read, lets the
 * caller change the bytes, then writes them back in one block, seeking to the start before each
 * further try.
 */
#include "monitor/file_commands.h"

#include <algorithm>
#include <array>

#include "formats/bytes.h"
#include "formats/lzari.h"
#include "monitor/command.h"
#include "monitor/frame.h"

namespace dorvanes {

namespace {

// The name field holds 16 characters and at least one zero byte, as AppendName fills it.
constexpr std::size_t kNameField = 17;
constexpr std::size_t kNameChars = 16;
constexpr std::uint16_t kReplyCapacity = 10;
constexpr std::uint32_t kFileTimeoutMs = 3000;
constexpr std::uint32_t kReadTimeoutMs = 4000;
constexpr std::uint32_t kWriteTimeoutMs = 5000;
constexpr int kTries = 2;
constexpr std::uint8_t kSeekFromStart = 1;
constexpr std::size_t kHandle = 6;  // reply offset of the handle FileOpen gives
// Reply offsets of the count and of the data in a FileRead reply.
constexpr std::size_t kReadCount = 5;
constexpr std::size_t kReadData = 7;
constexpr int kSystemWriteTries = 3;
// The progress value sent with the single write of a whole system file.
constexpr std::uint8_t kWholeFile = 100;

// The name's first 16 characters, zero-filled to 17 bytes.
void AppendName(std::vector<std::uint8_t>& body, std::string_view name) {
    // The body always grows by exactly 17 bytes: a 20-character name keeps its first 16 and one
    // zero, while a 5-character name gets 12 zeros.
    const std::size_t n = std::min(name.size(), kNameChars);
    body.insert(body.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    body.resize(body.size() + kNameField - n, 0);
}

// Appends v as the four bytes U32Be gives.
void AppendU32(std::vector<std::uint8_t>& body, std::uint32_t v) {
    const std::array<std::uint8_t, 4> b = U32Be(v);
    body.insert(body.end(), b.begin(), b.end());
}

}  // namespace

ResultCode FileOpen(MonitorSession& session, FileMode mode, std::string_view name,
                    std::uint8_t owner, std::uint8_t type, std::uint8_t& handle) {
    // The body is the mode, the 17-byte name and the owner, with the file type only when writing.
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(mode)};
    AppendName(body, name);
    body.push_back(owner);
    if (mode == FileMode::Write) body.push_back(type);

    std::vector<std::uint8_t> reply;
    const ResultCode code = ExchangeTries(session, BuildFrame(monitor_cmd::FileOpen, body), kTries,
                                          kFileTimeoutMs, kReplyCapacity, reply);
    // handle is set only on success and is left as it was on any failure.
    if (code == result::Ok) handle = reply[kHandle];
    return code;
}

ResultCode FileSeek(MonitorSession& session, std::uint8_t handle, std::uint32_t offset) {
    std::vector<std::uint8_t> body{handle, kSeekFromStart};
    AppendU32(body, offset);
    return ExchangeTries(session, BuildFrame(monitor_cmd::FileSeek, body), kTries, kFileTimeoutMs);
}

ResultCode FileRead(MonitorSession& session, std::uint8_t handle, std::span<std::uint8_t> buf,
                    std::uint16_t& count, std::uint32_t at) {
    // The smallest of count, kMaxFileRead and the buffer's size is asked for, so the copy below
    // never runs past buf.
    const std::uint16_t wanted =
        static_cast<std::uint16_t>(std::min<std::size_t>({count, kMaxFileRead, buf.size()}));
    std::vector<std::uint8_t> body{handle, 0, 0};
    WriteU16Be(wanted, body.data() + 1);
    const std::vector<std::uint8_t> request = BuildFrame(monitor_cmd::FileRead, body);

    std::vector<std::uint8_t> reply;
    ResultCode code = result::NoReply;
    for (int i = 0; i < kTries; ++i) {
        // A reply lost on the way back still moved the terminal's position past those bytes.
        if (i > 0) {
            const ResultCode sought = FileSeek(session, handle, at);
            if (sought != result::Ok) return sought;
        }
        // Each try is a single exchange whose reply is allowed the data plus 3 bytes, and only
        // NoReply leads to another try.
        code = ExchangeTries(session, request, 1, kReadTimeoutMs,
                             static_cast<std::uint16_t>(wanted + 3), reply);
        if (code != result::NoReply) break;
    }
    if (code != result::Ok) return code;

    // The terminal's count is believed only as far as it was asked and its reply carries data.
    const std::size_t length = ReadU16Be(reply.data() + 2);
    // The 16-bit length at bytes 2-3 covers three bytes before the data: if the length is 103, 100
    // bytes came, and if the terminal claims 120 but 80 were wanted, 80 are copied.
    const std::size_t carried = length >= 3 ? length - 3 : 0;
    const std::size_t claimed = length >= 3 ? ReadU16Be(reply.data() + kReadCount) : 0;
    const std::size_t got = std::min({claimed, carried, std::size_t{wanted}});
    std::copy_n(reply.begin() + kReadData, got, buf.begin());
    count = static_cast<std::uint16_t>(got);
    return result::Ok;
}

bool FileWriteCompresses(const MonitorSession& session, bool fontLibrary) {
    // A font library was compressed whole before it was cut into blocks, except on variant 4.
    return session.termCompress && (!fontLibrary || session.variant == 4);
}

ResultCode FileWrite(MonitorSession& session, std::uint8_t handle,
                     std::span<const std::uint8_t> data, std::uint8_t progress, bool fontLibrary) {
    // Without compression the caller's bytes go out unchanged.
    if (!FileWriteCompresses(session, fontLibrary))
        return FileWriteAsIs(session, handle, data, progress);
    std::vector<std::uint8_t> compressed;
    // An encoder set on the session is used in place of the built-in LZARI encoding.
    if (session.encoder != nullptr) {
        session.encoder->Encode(data, compressed);
    } else {
        compressed = LzariEncode(data);
    }
    return FileWriteAsIs(session, handle, compressed, progress);
}

ResultCode FileWriteAsIs(MonitorSession& session, std::uint8_t handle,
                         std::span<const std::uint8_t> block, std::uint8_t progress,
                         const std::function<void()>& meanwhile) {
    std::vector<std::uint8_t> body{progress, handle, 0, 0};
    // The count field has 16 bits; a larger block cannot be framed and is never sent cut short.
    if (block.size() > 0xFFFF - body.size()) return result::FileFormatError;
    // With the 4-byte head, the largest block that can be sent is 65531 bytes.
    WriteU16Be(static_cast<std::uint16_t>(block.size()), body.data() + 2);
    body.insert(body.end(), block.begin(), block.end());
    std::vector<std::uint8_t> reply;
    return ExchangeTries(session, BuildFrame(monitor_cmd::FileWrite, body), 1, kWriteTimeoutMs,
                         kReplyCapacity, reply, meanwhile);
}

ResultCode FileSetLength(MonitorSession& session, std::uint8_t handle, std::uint32_t length) {
    std::vector<std::uint8_t> body{handle};
    AppendU32(body, length);
    return ExchangeTries(session, BuildFrame(monitor_cmd::FileSetLength, body), kTries,
                         kFileTimeoutMs);
}

ResultCode FileClose(MonitorSession& session, std::uint8_t handle) {
    const std::array<std::uint8_t, 1> body{handle};
    return ExchangeTries(session, BuildFrame(monitor_cmd::FileClose, body), kTries, kFileTimeoutMs);
}

ResultCode FileDelete(MonitorSession& session, std::string_view name, std::uint8_t owner) {
    std::vector<std::uint8_t> body;
    AppendName(body, name);
    body.push_back(owner);
    return ExchangeTries(session, BuildFrame(monitor_cmd::FileDelete, body), kTries,
                         kFileTimeoutMs);
}

ResultCode FileDeleteForced(MonitorSession& session, std::string_view name, std::uint8_t owner,
                            std::uint8_t type) {
    const ResultCode code = FileDelete(session, name, owner);
    // Only a file still held open gets the open-and-close path, and every other result, success
    // included, is returned as it is.
    if (code != result::PosFileOpened) return code;
    // The terminal frees a file left open by a broken session once it is opened and closed.
    std::uint8_t handle = 0;
    const ResultCode opened = FileOpen(session, FileMode::Read, name, owner, type, handle);
    if (opened != result::Ok) return opened;
    // The close result is ignored, because the second delete decides the outcome.
    FileClose(session, handle);
    return FileDelete(session, name, owner);
}

ResultCode RewriteSystemFile(MonitorSession& session, std::string_view name, std::size_t minSize,
                             const std::function<void(std::vector<std::uint8_t>&)>& change) {
    std::uint8_t handle = 0;
    ResultCode code = FileOpen(session, FileMode::Read, name, file_owner::System,
                               file_type::SystemParameter, handle);
    if (code != result::Ok) return code;
    // The whole file must come back from one read at offset 0, of at most kMaxFileRead bytes.
    std::vector<std::uint8_t> bytes(kMaxFileRead);
    std::uint16_t count = kMaxFileRead;
    code = FileRead(session, handle, bytes, count, 0);
    if (code != result::Ok) {
        FileClose(session, handle);
        return code;
    }
    code = FileClose(session, handle);
    if (code != result::Ok) return code;
    // Writing back part of the file would cut off the rest of it.
    if (count < minSize) return result::NoReply;
    bytes.resize(count);

    // Without a change function, the bytes are written back as they were read.
    if (change) change(bytes);

    code = FileOpen(session, FileMode::Write, name, file_owner::System, file_type::SystemParameter,
                    handle);
    if (code != result::Ok) return code;
    ResultCode written = result::NoReply;
    // A failed write is retried up to three times in all, and the seek back to 0 makes each retry
    // write from the file's start.
    for (int i = 0; i < kSystemWriteTries; ++i) {
        written = FileWrite(session, handle, bytes, kWholeFile);
        if (written == result::Ok) break;
        const ResultCode sought = FileSeek(session, handle, 0);
        if (sought != result::Ok) return sought;
    }
    const ResultCode closed = FileClose(session, handle);
    // A write failure takes precedence over the close result.
    return written != result::Ok ? written : closed;
}

}  // namespace dorvanes
