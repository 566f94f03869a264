// Feeds arbitrary bytes to image classification and both information-block readers, and checks
// that the readers and the offset functions agree and stay inside the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "formats/app_image.h"

using namespace dorvanes;

namespace {

// A reader succeeds exactly when its offset function finds a block inside the data, and then
// returns those 256 bytes.
void CheckReader(std::span<const std::uint8_t> file, ResultCode rc, const AppInfoBlock& info,
                 std::optional<std::size_t> offset) {
    if (rc != result::Ok && rc != result::HeaderInconsistent) std::abort();
    if ((rc == result::Ok) != offset.has_value()) std::abort();
    if (!offset) return;
    if (*offset > file.size() || file.size() - *offset < kAppInfoSize) std::abort();
    if (!std::equal(info.bytes.begin(), info.bytes.end(), file.begin() + *offset)) std::abort();
    // The accessors stay within their fields whatever the block holds.
    if (info.Name().size() > 32 || info.Descriptor().size() > 64 ||
        FormatLoadTime(info).size() > 19 || FormatAddress(info.MainAddress()).size() != 8)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> file(data, size);

    AppClassification c = ClassifyAppImageBytes("x.bin", file);
    if (size < 16) {
        if (c.code != result::HeaderInconsistent) std::abort();
    } else if (c.code != result::Ok) {
        std::abort();
    } else if ((c.kind == AppImageKind::Headered) != (std::memcmp(data, "KOVAPP23", 8) == 0)) {
        std::abort();
    }
    if (ClassifyAppImageBytes("x.dwn", file).code != result::HeaderInconsistent) std::abort();

    std::uint32_t load = 0;
    AppInfoBlock info;
    CheckReader(file, ReadHeaderedAppInfoBytes(file, load, info), info,
                HeaderedAppInfoOffset(file));
    ResultCode rc = ReadTrailedAppInfoBytes(file, load, info);
    if (rc == result::Ok && load != 0) std::abort();
    CheckReader(file, rc, info, TrailedAppInfoOffset(file));

    // The stamping and the listing's record of a structured block, on whatever bytes it holds.
    if (size >= 11 && TrailedAppInfoOffset(file) &&
        *TrailedAppInfoOffset(file) != StructuredInfoOffset(file))
        std::abort();
    StructuredInfoBlock block;
    std::copy_n(data, std::min(size, block.bytes.size()), block.bytes.begin());
    const StructuredInfoBlock before = block;
    block.SetLoadTime(
        std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 20)));
    block.SetMainAddress(std::span<const std::uint8_t, 4>(block.bytes.data(), 4));
    block.SetAppNumber(size > 0 ? data[0] : 0);
    const AppInfoBlock record = block.Record();
    // Only the stamped fields change, and the record keeps everything before the addresses.
    for (std::size_t i = 0; i < block.bytes.size(); ++i) {
        const bool stamped = (i >= 160 && i < 174) || (i >= 176 && i < 180) || i == 184;
        if (!stamped && block.bytes[i] != before.bytes[i]) std::abort();
    }
    if (!std::equal(record.bytes.begin(), record.bytes.begin() + 174, block.bytes.begin()))
        std::abort();
    if (record.AppNumber() != block.bytes[184]) std::abort();
    return 0;
}
