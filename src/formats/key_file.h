// Key files: "KOVQ14KEY4.0", then 10-byte key records DES-encrypted under a fixed key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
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
inline constexpr int kKeyMaxIndex = 100;  // indexes the generator offers
inline constexpr char kKeyFileErrorText[] = "Key file error !";

// Bytes 0-7 the key, byte 8 the XOR of bytes 0-7, byte 9 0x80 + index; all zero when unused.
struct KeyRecord {
    std::array<std::uint8_t, kKeyRecordSize> bytes{};

    static KeyRecord Make(const std::array<std::uint8_t, 8>& key, int index);
    bool Used() const;  // any byte non-zero
    std::uint8_t Index() const { return static_cast<std::uint8_t>(bytes[9] - 0x80); }
};

// The file's bytes for keys by index (1..100): records 1..R, R the highest used index.
std::vector<std::uint8_t> BuildKeyFile(const std::map<int, KeyRecord>& keys);
// Writes it atomically; false (message "Key file error !") when it cannot be created.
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
// regular file or is longer than 2048 bytes (then it is not read). Records beyond kKeyMaxIndex are
// not taken (the table holds 100).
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

}  // namespace dorvanes
