#include "formats/srecord.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "formats/bytes.h"
#include "formats/file_io.h"

namespace dorvanes {

namespace {

constexpr std::string_view kFormatError = "File Format Error!";
constexpr std::string_view kHeaderMagic = "KOVAPP23";
// Images loaded here are padded so that each section sits at its address in the file.
constexpr std::string_view kPaddedLoadAddress = "00600000";
constexpr std::uint32_t kPaddedBase = 0x600000;
constexpr std::size_t kHeaderSize = 16;
// A section marker may pad the image up to this size; a section further out is not a terminal
// image but a way to make us write gigabytes of zeros.
constexpr std::size_t kMaxPaddedBinSize = 64u * 1024 * 1024;

// One record as it lies in the text: "S", type, two count digits, 2N body characters, line end.
struct Record {
    char type = 0;
    std::size_t count = 0;  // N, the bytes after the count
    std::string_view body;  // the 2N characters: address, data, check byte
};

// Reads the record at `pos`. False when it does not start with "S" or its body runs past the end
// of the text. The two line-end characters are not examined; only the last record of the text
// may lack them (it ends where the text ends), since its content is complete without them.
bool ParseRecord(std::string_view text, std::size_t pos, Record& rec, std::size_t& next) {
    if (pos > text.size() || text.size() - pos < 4 || text[pos] != 'S') return false;
    rec.type = text[pos + 1];
    rec.count = static_cast<std::size_t>(HexCharToNibble(text[pos + 2])) * 16 +
                HexCharToNibble(text[pos + 3]);
    std::size_t bodyStart = pos + 4;
    if (text.size() - bodyStart < 2 * rec.count) return false;
    rec.body = text.substr(bodyStart, 2 * rec.count);
    std::size_t afterBody = bodyStart + 2 * rec.count;
    next = afterBody + std::min<std::size_t>(2, text.size() - afterBody);
    return true;
}

bool IsDataType(char type) {
    return type == '1' || type == '2' || type == '3';
}
bool IsTerminationType(char type) {
    return type == '7' || type == '8' || type == '9';
}

// A data record's address as eight characters, and its data characters. False when the count
// leaves no room for the address and check byte.
bool SplitDataRecord(const Record& rec, std::string& address, std::string_view& data) {
    std::size_t addressBytes = static_cast<std::size_t>(rec.type - '0') + 1;
    if (rec.count < addressBytes + 1) return false;
    address.assign(8 - 2 * addressBytes, '0');
    address.append(rec.body.substr(0, 2 * addressBytes));
    data = rec.body.substr(2 * addressBytes, 2 * (rec.count - addressBytes - 1));
    return true;
}

std::uint32_t AddressValue(std::string_view address) {
    std::uint32_t v = 0;
    for (char c : address)
        v = (v << 4) | HexCharToNibble(c);
    return v;
}

void AppendHex(std::vector<std::uint8_t>& out, std::string_view digits) {
    std::size_t at = out.size();
    out.resize(at + digits.size() / 2);
    HexToBytes(digits, std::span<std::uint8_t>(out).subspan(at));
}

// A section marker in an image loaded at the padded base: zero-fill up to the file offset of
// the section that the next record starts. False when there is no such data record.
bool PadToNextSection(std::string_view text, std::size_t pos, std::vector<std::uint8_t>& bin) {
    Record ahead;
    std::size_t unused = 0;
    std::string address;
    std::string_view data;
    if (!ParseRecord(text, pos, ahead, unused) || !IsDataType(ahead.type) ||
        !SplitDataRecord(ahead, address, data))
        return false;
    std::int64_t target = std::int64_t{AddressValue(address)} - std::int64_t{kPaddedBase} +
                          static_cast<std::int64_t>(kHeaderSize);
    if (target <= static_cast<std::int64_t>(bin.size())) return true;
    if (static_cast<std::uint64_t>(target) > kMaxPaddedBinSize) return false;
    bin.resize(static_cast<std::size_t>(target), 0);
    return true;
}

}  // namespace

std::string DwnToBinPath(std::string_view dwnPath) {
    if (!HasExtension(dwnPath, ".dwn")) return {};
    std::string out(dwnPath.substr(0, dwnPath.size() - 4));
    out += ".bin";
    return out;
}

bool IsSRecordText(std::span<const std::uint8_t> bytes) {
    constexpr std::uint8_t kEndOfFile = 0x1A;
    if (!bytes.empty() && bytes.back() == kEndOfFile) bytes = bytes.first(bytes.size() - 1);
    bool records = false;
    bool lineStart = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        if (c == '\r' || c == '\n') {
            lineStart = true;
            continue;
        }
        // Indented records are still records.
        if (c == ' ' || c == '\t') continue;
        if (c < 0x20 || c > 0x7E) return false;
        if (lineStart) {
            if (c != 'S' || i + 1 == bytes.size() || bytes[i + 1] < '0' || bytes[i + 1] > '9')
                return false;
            records = true;
            lineStart = false;
        }
    }
    return records;
}

ResultCode ConvertDwnBytes(std::string_view text, std::vector<std::uint8_t>& bin,
                           std::string& message) {
    bin.clear();
    message.clear();
    auto fail = [&] {
        bin.clear();
        message = kFormatError;
        return result::FileTypeError;
    };
    std::string firstAddress;  // empty until the first data record
    std::size_t pos = 0;
    // A single character left after the last record (an end-of-file mark) is not a record.
    while (pos + 1 < text.size()) {
        Record rec;
        std::size_t next = 0;
        if (!ParseRecord(text, pos, rec, next)) return fail();
        if (IsDataType(rec.type)) {
            std::string address;
            std::string_view data;
            if (!SplitDataRecord(rec, address, data)) return fail();
            if (firstAddress.empty()) {
                bin.insert(bin.end(), kHeaderMagic.begin(), kHeaderMagic.end());
                bin.insert(bin.end(), address.begin(), address.end());
                firstAddress = address;
            }
            AppendHex(bin, data);
        } else if (rec.type == '0') {
            // A marker before the first data record never pads: firstAddress is still empty.
            if (firstAddress == kPaddedLoadAddress && !PadToNextSection(text, next, bin))
                return fail();
        } else if (!IsTerminationType(rec.type)) {
            return fail();
        }
        pos = next;
    }
    return result::Ok;
}

ResultCode ConvertDwnToBin(const std::string& dwnPath, std::string& binPath, std::string& message) {
    message.clear();
    binPath = DwnToBinPath(dwnPath);
    if (binPath.empty()) return result::FileTypeError;

    FileError error;
    auto text = ReadWholeFile(dwnPath, kMaxDwnFileSize, &error);
    if (!text) {
        message = DescribeFileError(dwnPath, error);
        return error.refusal == FileRefusal::TooLarge ? result::FileTypeError
                                                      : result::FileNotFound;
    }
    std::vector<std::uint8_t> bin;
    std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
    // Converted in memory first so a malformed file never replaces a good ".bin".
    if (ResultCode rc = ConvertDwnBytes(view, bin, message); rc != result::Ok) return rc;
    std::string reason;
    if (!WriteFileAtomic(binPath, bin, &reason)) {
        message = binPath + " could not be created: " + reason;
        return result::FileNotFound;
    }
    return result::Ok;
}

int SRecordsToImage(std::string_view text, std::vector<std::uint8_t>& image, std::size_t& consumed,
                    std::size_t capacity) {
    image.clear();
    consumed = 0;
    auto fail = [&] {
        image.clear();
        return 1;
    };
    bool first = true;
    std::size_t pos = 0;
    for (;;) {
        Record rec;
        std::size_t next = 0;
        // Running out of text before a termination record is a cut-short image.
        if (!ParseRecord(text, pos, rec, next)) return fail();
        if (IsTerminationType(rec.type)) {
            consumed = next;
            return 0;
        }
        if (IsDataType(rec.type)) {
            std::string address;
            std::string_view data;
            if (!SplitDataRecord(rec, address, data)) return fail();
            std::size_t grow = data.size() / 2 + (first ? address.size() : 0);
            if (grow > capacity || image.size() > capacity - grow) return fail();
            if (first) {
                image.insert(image.end(), address.begin(), address.end());
                first = false;
            }
            AppendHex(image, data);
        } else if (rec.type != '0') {
            return fail();
        }
        pos = next;
    }
}

}  // namespace dorvanes
