// The settings record from any number of bytes, and text access at any offset and width.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "formats/settings.h"

using namespace dorvanes;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// Each input drives two checks. The whole input is loaded as a record, then its first four bytes
// choose a text field and the rest is written into it. The same SettingsRecord is used by both
// checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SettingsRecord record;
    const int whole = LoadSettingsBytes(std::span(data, size), record);
    // A short input still loads. It counts as whole only at kSettingsSize bytes or more. For
    // example, 10 bytes fill the first 10 bytes of the record and leave the rest zero.
    Check(whole == (size >= kSettingsSize ? 1 : 0));
    const std::size_t n = std::min(size, kSettingsSize);
    Check(std::equal(data, data + n, record.bytes.begin()));
    Check(std::all_of(record.bytes.begin() + static_cast<std::ptrdiff_t>(n), record.bytes.end(),
                      [](std::uint8_t b) { return b == 0; }));

    for (std::size_t i = 0; i <= kAppFileCount; ++i)
        Check(record.AppFile(i).size() < kPathFieldSize + 1);
    const std::uint8_t divisor = record.BlockDivisor();
    Check(divisor == 1 || divisor == 2 || divisor == 4);

    // The first four bytes pick a field anywhere (also past the record), the rest is its text.
    if (size < 4) return 0;
    // Offsets run up to 63 bytes past the record, so reads and writes that start outside it are
    // tried too.
    const std::size_t offset = (std::size_t{data[0]} << 8 | data[1]) % (kSettingsSize + 64);
    const std::size_t width = (std::size_t{data[2]} << 8 | data[3]) % 512;
    const std::string_view text(reinterpret_cast<const char*>(data + 4),
                                std::min<std::size_t>(size - 4, 600));

    const std::string before = record.Text(offset, width);
    Check(before.size() <= width);
    const SettingsRecord old = record;
    // SetText must accept exactly when the field lies inside the record and the text leaves room
    // for a terminator. With width 8, at most 7 characters fit.
    const bool fits = width >= 1 && offset + width <= kSettingsSize && text.size() < width;
    Check(record.SetText(offset, width, text) == fits);
    for (std::size_t i = 0; i < kSettingsSize; ++i) {
        // Only the text and the one byte after it may change, and a refused write changes nothing.
        if (!fits || i < offset || i > offset + text.size()) Check(record.bytes[i] == old.bytes[i]);
    }
    // Text read back stops at the first NUL that the written text holds.
    if (fits) Check(record.Text(offset, width) == std::string(text.substr(0, text.find('\0'))));
    return 0;
}
