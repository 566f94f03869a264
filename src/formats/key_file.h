// Key files: "KOVQ14KEY4.0", then 10-byte key records DES-encrypted under a fixed key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "formats/des.h"
#include "formats/file_io.h"

namespace dorvanes {

inline constexpr char kKeyFileMagic[] = "KOVQ14KEY4.0";
inline constexpr std::size_t kKeyFileMagicSize = 12;
inline constexpr DesKey kKeyFileKey = {'Q', 'M', 'W', 'Z', 'K', 'T', 'R', 'V'};
inline constexpr std::size_t kKeyRecordSize = 10;
inline constexpr std::size_t kKeyFileMaxEditBytes = 2048;     // the generator opens no more
inline constexpr std::size_t kKeyFileMaxDownloadArea = 2000;  // the download sends no more
inline constexpr std::size_t kKeyFileMaxDownloadBytes = kKeyFileMagicSize + kKeyFileMaxDownloadArea;
inline constexpr int kKeyMaxIndex = 100;        // indexes the generator offers
inline constexpr int kKeyFileMaxRecords = 200;  // the most the key download takes
inline constexpr char kKeyFileErrorText[] = "Key file error !";
inline constexpr char kKeyLengthErrorText[] = "Length Error !";
inline constexpr char kKeyInputErrorText[] = "Input Error !";
inline constexpr char kKeyExistsText[] = "The Key exist,update it!";
inline constexpr char kKeyMissingText[] = "Please Enter KEY!";
inline constexpr char kKeyCountLimitText[] = "No Exceed 200 .";

// Bytes 0-7 the key, byte 8 the XOR of bytes 0-7, byte 9 0x80 + index; all zero when unused.
struct KeyRecord {
    std::array<std::uint8_t, kKeyRecordSize> bytes{};

    static KeyRecord Make(const std::array<std::uint8_t, 8>& key, int index);
    bool Used() const;  // any byte non-zero
    std::uint8_t Index() const { return static_cast<std::uint8_t>(bytes[9] - 0x80); }
};

// The file's bytes for keys by index (1..200): records 1..R, R the highest used index.
std::vector<std::uint8_t> BuildKeyFile(const std::map<int, KeyRecord>& keys);
// Writes it atomically; false (message "Key file error !") when it cannot be created or a key
// lies outside 1..200.
bool WriteKeyFile(const std::string& path, const std::map<int, KeyRecord>& keys,
                  std::string& message);

// What the key generator takes from a file.
struct KeyFileContents {
    bool hasMagic = false;          // false: not a key file, nothing taken, no message
    std::map<int, KeyRecord> keys;  // used records by position (1-based)
    std::size_t recordCount = 0;    // R
    int nextIndex = 1;              // R + 1
};
// Generator reading: false with "Key file error !" when the file cannot be opened, is not a
// regular file or is longer than 2048 bytes (then it is not read), or holds a key past record 200,
// which no key file can carry. Every other record is taken, those past index 100 too, so saving
// what was opened never drops a key.
bool ReadKeyFileForEditing(const std::string& path, KeyFileContents& out, std::string& message);
bool ParseKeyFileForEditing(std::span<const std::uint8_t> file, KeyFileContents& out,
                            std::string& message);

// Download reading: the decrypted records 1..R with index bytes of 0x80 filled in from their
// position. 2 when the file cannot be opened or is not a regular file; 24 for a short file, a
// wrong magic, a record area outside 1..2000 bytes (a longer file is not read), or a record with
// an index byte below 0x80.
ResultCode ReadKeyFileForDownload(const std::string& path, std::vector<KeyRecord>& records);
// The download's code for a key file ReadWholeFile refused: 24 when too long, else 2.
ResultCode KeyFileReadFailure(const FileError& error);
ResultCode ParseKeyFileForDownload(std::span<const std::uint8_t> file,
                                   std::vector<KeyRecord>& records);

// The "KEY Info" summary text for the used indexes, ascending.
std::string KeyInfoSummary(const std::vector<int>& usedIndexes);

// A key as the operator types it: exactly 16 hexadecimal digits, either case; nullopt otherwise.
std::optional<std::array<std::uint8_t, 8>> ParseKeyHex(std::string_view text);

// The number the generator's Index field holds: its leading decimal digits after an optional
// sign (leading blanks skipped), 0 when there are none.
int KeyIndexFieldNumber(std::string_view text);
// Whether the Index field keeps `text` after a change; it is emptied for 0 or a number above 100.
bool KeyIndexFieldKeeps(std::string_view text);

// One key the operator entered, checked.
struct KeyEntry {
    int index = 0;
    std::array<std::uint8_t, 8> key{};
};
// The generator's checks, in its order: First, then Second, must be 16 characters ("Length Error
// !"); they must be equal and hexadecimal, and the index 1..100 ("Input Error !").
std::optional<KeyEntry> CheckKeyEntry(std::string_view first, std::string_view second,
                                      std::string_view indexText, std::string& message);

// The key generator's table, shared by the dialog and `keyfile create`, so both write the same
// bytes for the same keys.
class KeyTable {
  public:
    enum class Put : std::uint8_t { Added, Replaced, Refused };

    KeyTable() = default;
    // The keys a file held (KeyFileContents::keys), kept as they were read.
    explicit KeyTable(std::map<int, KeyRecord> records) : records_(std::move(records)) {}

    bool Has(int index) const { return records_.count(index) != 0; }
    std::size_t Count() const { return records_.size(); }
    // The count limit of "No Exceed 200 .".
    bool Full() const { return records_.size() >= static_cast<std::size_t>(kKeyFileMaxRecords); }
    // Stores the key at `index` (1..100, else Refused), replacing the key there.
    Put Store(const KeyEntry& entry);
    void Clear() { records_.clear(); }
    std::vector<int> Indexes() const;  // ascending
    const std::map<int, KeyRecord>& Records() const { return records_; }
    std::vector<std::uint8_t> FileBytes() const { return BuildKeyFile(records_); }

  private:
    std::map<int, KeyRecord> records_;
};

}  // namespace dorvanes
