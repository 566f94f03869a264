// Parameter files: an array of 128-byte records, an 8-byte name and a 120-byte content each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
inline constexpr char kParamFormatErrorText[] = "File Format Error!";

// "<path> could not be created": a parameter file that cannot be opened or written.
std::string ParamFileErrorText(const std::string& path);

struct ParamRecord {
    std::array<char, kParamNameSize> name{};
    std::array<char, kParamContentSize> content{};

    // Up to the first zero byte, and never past the field.
    std::string Name() const;
    std::string Content() const;
    // Write a text and zero the rest of the field, so nothing of an older, longer text travels
    // on; false (field unchanged) when it does not fit.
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

// A record without a name is not saved: the named records that follow move up, so emptying one
// name never costs the records behind it.
std::size_t NamedRecordCount(const ParamTable& table);
// The position (0-based) of the first named record a save cannot hold (the 500th named one);
// nullopt when all of them fit.
std::optional<std::size_t> FirstUnsavedRecord(const ParamTable& table);
// The table as it reads back once saved: the named records in order, the rest zero.
ParamTable CompactParamTable(const ParamTable& table);

// The saved file: the named records in table order, at most 499 of them.
std::vector<std::uint8_t> SerializeParamTable(const ParamTable& table);
// Writes them atomically; false with "<path> could not be created" on failure.
bool WriteParamFile(const std::string& path, const ParamTable& table, std::string& message);

// What setting one record did.
enum class ParamSetResult : std::uint8_t {
    Replaced,    // the content of every record of that name
    Appended,    // a new record after the last named one
    BadName,     // empty, or longer than 7 characters
    BadContent,  // longer than 119 characters
    Full,        // no room: the table already holds 499 named records
};
// Sets the content of every record called `name`, or appends one; the table is unchanged unless
// the result is Replaced or Appended.
ParamSetResult SetParamRecord(ParamTable& table, std::string_view name, std::string_view content);
// Removes every record called `name`; the later ones move up, in order. How many went.
std::size_t DeleteParamRecords(ParamTable& table, std::string_view name);

}  // namespace dorvanes
