// Both key file readers on arbitrary bytes; what they accept must survive being written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "formats/des.h"
#include "formats/key_file.h"

using namespace dorvanes;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckEditing(std::span<const std::uint8_t> data) {
    KeyFileContents out;
    std::string message;
    if (!ParseKeyFileForEditing(data, out, message)) {
        // Too long to open, or a key past record 200, which no key file can carry.
        Check(data.size() > kKeyFileMagicSize + kKeyFileMaxDownloadArea &&
              message == kKeyFileErrorText);
        return;
    }
    Check(message.empty());
    if (!out.hasMagic) {
        Check(out.keys.empty() && out.recordCount == 0 && out.nextIndex == 1);
        return;
    }
    Check(out.nextIndex == static_cast<int>(out.recordCount) + 1);
    std::vector<int> indexes;
    for (const auto& [index, record] : out.keys) {
        Check(index >= 1 && index <= kKeyFileMaxRecords && record.Used());
        Check(static_cast<std::size_t>(index) <= out.recordCount);
        indexes.push_back(index);
    }
    // The generator saving what it opened must open to the same keys.
    KeyFileContents again;
    Check(ParseKeyFileForEditing(BuildKeyFile(out.keys), again, message));
    Check(again.hasMagic && again.keys.size() == out.keys.size());
    for (const auto& [index, record] : out.keys)
        Check(again.keys.at(index).bytes == record.bytes);
    Check(again.nextIndex == (indexes.empty() ? 1 : indexes.back() + 1));
    (void)KeyInfoSummary(indexes);
}

void CheckDownload(std::span<const std::uint8_t> data) {
    std::vector<KeyRecord> records;
    if (ParseKeyFileForDownload(data, records) != result::Ok) return;
    Check(data.size() > kKeyFileMagicSize &&
          data.size() - kKeyFileMagicSize <= kKeyFileMaxDownloadArea);
    Check(records.size() == (data.size() - kKeyFileMagicSize) / kKeyRecordSize);
    if (records.empty()) return;
    // Re-encrypting the records gives a file that reads back to the very same records.
    std::vector<std::uint8_t> plain;
    for (const auto& r : records) {
        Check(r.bytes[9] > 0x80);
        plain.insert(plain.end(), r.bytes.begin(), r.bytes.end());
    }
    std::vector<std::uint8_t> file(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
    const std::vector<std::uint8_t> area = DesBuffer(plain, kKeyFileKey, DesMode::Encrypt);
    file.insert(file.end(), area.begin(), area.end());
    std::vector<KeyRecord> again;
    Check(ParseKeyFileForDownload(file, again) == result::Ok);
    Check(again.size() == records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        Check(again[i].bytes == records[i].bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    CheckEditing(input);
    CheckDownload(input);
    return 0;
}
