// Whole-file reads, and writes that never leave a half-written file where a good one stood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {

// Reads up to maxBytes of the file (all of it by default). nullopt when it cannot be opened;
// `error` (if given) then receives the system's reason.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path,
                                                       std::size_t maxBytes = SIZE_MAX,
                                                       std::string* error = nullptr);

// Size of a regular file, or nullopt when it cannot be opened.
std::optional<std::uint64_t> FileSize(const std::string& path);

// Writes bytes to a temporary file beside `path`, flushes it and renames it over `path`.
// On failure the old file (if any) is untouched, the temporary file is removed, and `error`
// (if given) receives the system's reason.
bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error = nullptr);

// Case-insensitive helpers for names whose extension decides their meaning.
std::string ToLowerAscii(std::string_view text);
// Position of the last case-insensitive occurrence of `needle` at index >= from, or npos.
std::size_t FindLastNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);
bool ContainsNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace dorvanes
