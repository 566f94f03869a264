// The terminal's flat file system: open, seek, read, write, set length, close, delete.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "monitor/session.h"

namespace dorvanes {

enum class FileMode : std::uint8_t { Read = 0x52, Write = 0x57 };

namespace file_owner {
inline constexpr std::uint8_t Manager = 0;
inline constexpr std::uint8_t System = 255;
}  // namespace file_owner

namespace file_type {
inline constexpr std::uint8_t Manager = 0;
inline constexpr std::uint8_t Program = 1;
inline constexpr std::uint8_t FontLibrary = 2;
inline constexpr std::uint8_t Parameter = 4;
inline constexpr std::uint8_t SystemParameter = 5;
inline constexpr std::uint8_t DownloadedParameter = 6;
}  // namespace file_type

inline constexpr std::uint16_t kMaxFileRead = 2000;

// The type byte is sent only in mode Write.
ResultCode FileOpen(MonitorSession& session, FileMode mode, std::string_view name,
                    std::uint8_t owner, std::uint8_t type, std::uint8_t& handle);
ResultCode FileSeek(MonitorSession& session, std::uint8_t handle, std::uint32_t offset);
// Reads up to `count` bytes (at most 2000 and at most buf.size()) into buf from offset `at`,
// where the handle stands; count becomes the number read, never more than was asked for
// whatever the reply claims. The terminal moves on even when its reply is lost, so a retry
// first seeks back to `at`.
ResultCode FileRead(MonitorSession& session, std::uint8_t handle, std::span<std::uint8_t> buf,
                    std::uint16_t& count, std::uint32_t at);
// One block (at most 8192 bytes), compressed when the terminal takes compressed blocks and the
// file is not a font library (a font library is compressed whole, except on variant 4).
ResultCode FileWrite(MonitorSession& session, std::uint8_t handle,
                     std::span<const std::uint8_t> data, std::uint8_t progress,
                     bool fontLibrary = false);
// Whether FileWrite compresses the blocks of a file of this kind in this session.
bool FileWriteCompresses(const MonitorSession& session, bool fontLibrary);
// FileWrite of a block already in the form it travels in (compressed by the caller when
// FileWriteCompresses says so). `meanwhile` runs once the request is on its way, before the
// reply is awaited: a download prepares its next block there.
ResultCode FileWriteAsIs(MonitorSession& session, std::uint8_t handle,
                         std::span<const std::uint8_t> block, std::uint8_t progress,
                         const std::function<void()>& meanwhile = {});
ResultCode FileSetLength(MonitorSession& session, std::uint8_t handle, std::uint32_t length);
ResultCode FileClose(MonitorSession& session, std::uint8_t handle);
ResultCode FileDelete(MonitorSession& session, std::string_view name, std::uint8_t owner);
// Delete; when the terminal says the file is open, open and close it and delete again.
ResultCode FileDeleteForced(MonitorSession& session, std::string_view name, std::uint8_t owner,
                            std::uint8_t type);
// Reads a system file (up to 2000 bytes), lets `change` edit the bytes, writes them back whole.
// A read shorter than `minSize` is not the whole file: 255, and nothing is written.
ResultCode RewriteSystemFile(MonitorSession& session, std::string_view name, std::size_t minSize,
                             const std::function<void(std::vector<std::uint8_t>&)>& change);

}  // namespace dorvanes
