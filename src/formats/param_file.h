// Parameter files: an array of 128-byte records, an 8-byte name and a 120-byte content each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {

inline constexpr std::size_t kParamRecordSize = 128;
inline constexpr std::size_t kParamNameSize = 8;
inline constexpr std::size_t kParamContentSize = 120;
inline constexpr std::size_t kParamMaxReadRecords = 500;  // 64000 bytes
inline constexpr std::size_t kParamMaxWriteRecords = 499;

struct ParamRecord {
    std::array<char, kParamNameSize> name{};
    std::array<char, kParamContentSize> content{};

    // Up to the first zero byte, and never past the field.
    std::string Name() const;
    std::string Content() const;
    // Write a text and its terminator; false (field unchanged) when it does not fit.
    bool SetName(std::string_view text);     // at most 7 characters
    bool SetContent(std::string_view text);  // at most 119 characters
};
static_assert(sizeof(ParamRecord) == kParamRecordSize);

// The editor's table: always kParamMaxReadRecords records, zero-filled past the file's.
using ParamTable = std::vector<ParamRecord>;
ParamTable EmptyParamTable();

// Fills `table` from a file's bytes. false with "File Format Error!" (table untouched) when the
// length is not a multiple of 128 or exceeds 64000.
bool ParseParamFile(std::span<const std::uint8_t> file, ParamTable& table, std::string& message);
// As above from a path; a file that cannot be opened or is not a regular file gives "<path>
// could not be created", one over 64000 bytes "File Format Error!" without being read.
bool ReadParamFile(const std::string& path, ParamTable& table, std::string& message);

// Records 1..m, where record m + 1 is the first with an empty name, m at most 499.
std::vector<std::uint8_t> SerializeParamTable(const ParamTable& table);
// Writes them atomically; false with "<path> could not be created" on failure.
bool WriteParamFile(const std::string& path, const ParamTable& table, std::string& message);

}  // namespace dorvanes
