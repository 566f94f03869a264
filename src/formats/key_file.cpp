/*
 * Reads and writes the key file: a magic prefix followed by an area of fixed-size key records
 * encrypted with DES in ECB order under kKeyFileKey, record n lying at plaintext offset (n - 1) *
 * kKeyRecordSize. BuildKeyFile and WriteKeyFile lay records out by index and replace the file
 * atomically. The editing parser turns the area back into an index-to-record map. The download
 * parser checks each record's index byte and fills in a bare 0x80 from the record's position. The
 * rest checks the operator's typed key and index and keeps the table of entered keys.
 */
#include "formats/key_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/bytes.h"
#include "formats/file_io.h"

namespace dorvanes {

namespace {

// A file shorter than the magic fails before any comparison, so nothing past its end is compared.
bool HasMagic(std::span<const std::uint8_t> file) {
    return file.size() >= kKeyFileMagicSize &&
           std::memcmp(file.data(), kKeyFileMagic, kKeyFileMagicSize) == 0;
}

// The plaintext record area: the body decrypted in 8-byte blocks, a short last block
// zero-padded (DesBuffer pads it), so nothing past the file's end is ever read.
std::vector<std::uint8_t> DecryptBody(std::span<const std::uint8_t> body) {
    // DesBuffer turns an empty input into one 8-byte block, so an empty body is returned empty
    // here rather than as a record area the file never held.
    if (body.empty()) return {};
    return DesBuffer(body, kKeyFileKey, DesMode::Decrypt);
}

// position is 1-based, and plain must reach position * kKeyRecordSize bytes.
KeyRecord RecordAt(const std::vector<std::uint8_t>& plain, std::size_t position) {
    KeyRecord r;
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>((position - 1) * kKeyRecordSize),
                kKeyRecordSize, r.bytes.begin());
    return r;
}

}  // namespace

// Layout: bytes 0-7 hold the key, byte 8 the XOR of those eight bytes, byte 9 0x80 plus the index;
// index 5 gives 0x85, and a key 01 02 00 00 00 00 00 00 gives a check byte of 0x03.
KeyRecord KeyRecord::Make(const std::array<std::uint8_t, 8>& key, int index) {
    KeyRecord r;
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        r.bytes[i] = key[i];
        check ^= key[i];
    }
    r.bytes[8] = check;
    r.bytes[9] = static_cast<std::uint8_t>(0x80 + index);
    return r;
}

// An all-zero record is an empty slot; any nonzero byte makes it count as used.
bool KeyRecord::Used() const {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

std::vector<std::uint8_t> BuildKeyFile(const std::map<int, KeyRecord>& keys) {
    // highest is the largest index of a used record within 1..kKeyFileMaxRecords; it alone sets
    // the area's length, so entries outside that range are left out.
    int highest = 0;
    for (const auto& [index, record] : keys)
        if (index >= 1 && index <= kKeyFileMaxRecords && record.Used())
            highest = std::max(highest, index);

    std::vector<std::uint8_t> file(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
    // No keys: the magic alone (an empty area would otherwise become one encrypted zero block).
    if (highest == 0) return file;

    // Unused positions below highest stay zero: keys at 2 and 5 give five records, with 1, 3 and 4
    // empty.
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(highest) * kKeyRecordSize, 0);
    for (const auto& [index, record] : keys) {
        if (index < 1 || index > highest || !record.Used()) continue;
        std::copy(record.bytes.begin(), record.bytes.end(),
                  plain.begin() + static_cast<std::ptrdiff_t>((index - 1) * kKeyRecordSize));
    }
    const std::vector<std::uint8_t> area = DesBuffer(plain, kKeyFileKey, DesMode::Encrypt);
    file.insert(file.end(), area.begin(), area.end());
    return file;
}

bool WriteKeyFile(const std::string& path, const std::map<int, KeyRecord>& keys,
                  std::string& message) {
    // A key the file cannot hold is refused rather than silently left out.
    for (const auto& [index, record] : keys) {
        // Only used records are checked; an all-zero record at any index is accepted and simply
        // not written.
        if (record.Used() && (index < 1 || index > kKeyFileMaxRecords)) {
            message = kKeyFileErrorText;
            return false;
        }
    }
    // The system's reason from WriteFileAtomic is not passed on; every failure gives
    // kKeyFileErrorText.
    if (!WriteFileAtomic(path, BuildKeyFile(keys))) {
        message = kKeyFileErrorText;
        return false;
    }
    return true;
}

bool ParseKeyFileForEditing(std::span<const std::uint8_t> file, KeyFileContents& out,
                            std::string& message) {
    if (file.size() > kKeyFileMaxEditBytes) {
        message = kKeyFileErrorText;
        return false;
    }
    // Reset first, so a file without the magic yields empty contents with hasMagic false and still
    // succeeds.
    out = KeyFileContents{};
    if (!HasMagic(file)) return true;
    out.hasMagic = true;

    const std::span<const std::uint8_t> body = file.subspan(kKeyFileMagicSize);
    const std::vector<std::uint8_t> plain = DecryptBody(body);
    // plain.size() is the body rounded up to whole blocks, so every record lies inside it.
    out.recordCount = plain.size() / kKeyRecordSize;
    // nextIndex follows the last position in the area, whether or not that position is used.
    out.nextIndex = static_cast<int>(out.recordCount) + 1;
    std::map<int, KeyRecord> keys;
    for (std::size_t j = 1; j <= out.recordCount; ++j) {
        KeyRecord r = RecordAt(plain, j);
        if (!r.Used()) continue;
        // A key no key file can carry: saving the table would have to drop it.
        if (j > static_cast<std::size_t>(kKeyFileMaxRecords)) {
            // On refusal out is cleared again, so no partial map is left behind.
            out = KeyFileContents{};
            message = kKeyFileErrorText;
            return false;
        }
        keys.emplace(static_cast<int>(j), r);
    }
    out.keys = std::move(keys);
    return true;
}

bool ReadKeyFileForEditing(const std::string& path, KeyFileContents& out, std::string& message) {
    auto file = ReadWholeFile(path, kKeyFileMaxEditBytes);
    if (!file) {
        message = kKeyFileErrorText;
        return false;
    }
    return ParseKeyFileForEditing(*file, out, message);
}

ResultCode ParseKeyFileForDownload(std::span<const std::uint8_t> file,
                                   std::vector<KeyRecord>& records) {
    if (!HasMagic(file)) return result::FileFormatError;
    const std::span<const std::uint8_t> body = file.subspan(kKeyFileMagicSize);
    // An empty body, or one larger than kKeyFileMaxDownloadArea, is a format error.
    if (body.empty() || body.size() > kKeyFileMaxDownloadArea) return result::FileFormatError;

    const std::vector<std::uint8_t> plain = DecryptBody(body);
    // count comes from the body's own size, not the padded plaintext, so a record lying only
    // partly in the body is not decoded.
    const std::size_t count = body.size() / kKeyRecordSize;
    std::vector<KeyRecord> decoded;
    decoded.reserve(count);
    for (std::size_t j = 1; j <= count; ++j) {
        KeyRecord r = RecordAt(plain, j);
        // A single index byte below 0x80 rejects the whole file.
        if (r.bytes[9] < 0x80) return result::FileFormatError;
        if (r.bytes[9] == 0x80) {
            // Past position 127 the index byte would wrap below 0x80: refuse, never send that.
            if (j > 0x7F) return result::FileFormatError;
            // 0x80 alone means unnumbered: the record takes its position, so position 3 gives
            // 0x83.
            r.bytes[9] = static_cast<std::uint8_t>(0x80 + j);
        }
        decoded.push_back(r);
    }
    // records changes only on success; every failure leaves it as it was.
    records = std::move(decoded);
    return result::Ok;
}

ResultCode KeyFileReadFailure(const FileError& error) {
    // Only a file over the size limit counts as badly formed; a missing file, one that is not
    // regular, or a failed read all report FileNotFound.
    return error.refusal == FileRefusal::TooLarge ? result::FileFormatError : result::FileNotFound;
}

ResultCode ReadKeyFileForDownload(const std::string& path, std::vector<KeyRecord>& records) {
    FileError error;
    auto file = ReadWholeFile(path, kKeyFileMaxDownloadBytes, &error);
    if (!file) return KeyFileReadFailure(error);
    return ParseKeyFileForDownload(*file, records);
}

std::string KeyInfoSummary(const std::vector<int>& usedIndexes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s: %d\n\n%s:\n", "Total", static_cast<int>(usedIndexes.size()),
                  "Index No.");
    std::string text = buf;
    for (std::size_t i = 0; i < usedIndexes.size(); ++i) {
        const bool last = i + 1 == usedIndexes.size();
        // Example: indexes {1, 12} give "001, 012 ": each index but the last is followed by ", ",
        // the last by one space.
        std::snprintf(buf, sizeof buf, last ? "%03d " : "%03d, ", usedIndexes[i]);
        text += buf;
        // Ten indexes to a line, the tenth included even when it is the last.
        if ((i + 1) % 10 == 0) text += '\n';
    }
    // Short lists are padded so the message box keeps the width of a full line.
    for (std::size_t i = usedIndexes.size(); i < 10; ++i)
        text += "       ";
    return text;
}

std::optional<std::array<std::uint8_t, 8>> ParseKeyHex(std::string_view text) {
    // Exactly 16 characters, all hexadecimal, are required, since HexCharToNibble would read any
    // other character as 15.
    if (text.size() != 16) return std::nullopt;
    for (char c : text) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return std::nullopt;
    }
    std::array<std::uint8_t, 8> key{};
    HexToBytes(text, key);
    return key;
}

int KeyIndexFieldNumber(std::string_view text) {
    std::size_t at = 0;
    // Examples: " 12a" gives 12, "-3" gives -3, and "" or "x" gives 0.
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(value * 10 + (text[at] - '0'), 1000000L);  // far past any index
    return static_cast<int>(negative ? -value : value);
}

bool KeyIndexFieldKeeps(std::string_view text) {
    const int n = KeyIndexFieldNumber(text);
    // Any nonzero value up to kKeyMaxIndex passes, so "-3" passes as well as "7", while "0" or an
    // empty field does not.
    return n != 0 && n <= kKeyMaxIndex;
}

std::optional<KeyEntry> CheckKeyEntry(std::string_view first, std::string_view second,
                                      std::string_view indexText, std::string& message) {
    // Length is checked first and has its own message; both fields must hold exactly 16
    // characters.
    if (first.size() != 16 || second.size() != 16) {
        message = kKeyLengthErrorText;
        return std::nullopt;
    }
    const auto key = ParseKeyHex(first);
    const int index = KeyIndexFieldNumber(indexText);
    // A character that is not hexadecimal would otherwise be stored as some digit the operator
    // never typed; an index outside the table has no slot.
    if (first != second || !key || index < 1 || index > kKeyMaxIndex) {
        message = kKeyInputErrorText;
        return std::nullopt;
    }
    return KeyEntry{index, *key};
}

KeyTable::Put KeyTable::Store(const KeyEntry& entry) {
    // An index outside 1..kKeyMaxIndex is refused before the table changes.
    if (entry.index < 1 || entry.index > kKeyMaxIndex) return Put::Refused;
    const bool replacing = Has(entry.index);
    // An existing entry at this index is overwritten, and Make recomputes its check and index
    // bytes.
    records_[entry.index] = KeyRecord::Make(entry.key, entry.index);
    return replacing ? Put::Replaced : Put::Added;
}

std::vector<int> KeyTable::Indexes() const {
    std::vector<int> indexes;
    // Indexes come back in the order records_ iterates.
    for (const auto& [index, record] : records_)
        indexes.push_back(index);
    return indexes;
}

}  // namespace dorvanes
