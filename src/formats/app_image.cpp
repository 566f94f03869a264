/*
 * Recognises application image files and reads, or rewrites, the fixed-layout info block inside
 * them. Classification takes a .bin name and checks for the magic at offset 0, which means
 * Headered; failing that, the last bytes are matched against trailer magics. A headered image's
 * block offset comes from the load address and info address in its first 24 bytes. A trailed
 * image's offset comes from a 24-bit value in bytes 8-10. Each reader has two forms: one works on
 * a path and reads only the head and the block, the other works on a whole file in memory, which
 * is what LoadProgramImage uses. StructuredInfoBlock keeps two extra bytes before offset 174, and
 * Record() packs it back into the AppInfoBlock layout.
 */
#include "formats/app_image.h"

#include <algorithm>
#include <cstring>

#include "formats/bytes.h"
#include "formats/file_io.h"

namespace dorvanes {

namespace {

// Head sizes the readers need. 24 covers the magic, 8 hex digits of load address at 8-15 and the
// big-endian info address at 20-23. 12 covers bytes 8-10, which the trailed offset uses.
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kClassifyHeadSize = 16;
constexpr std::size_t kHeaderedHeadSize = 24;
constexpr std::size_t kTrailedHeadSize = 12;

// AppInfoBlock layout: zero-padded text fields in bytes 0-173, then main address 174-177, event
// address 178-181 and the app number at 182.
constexpr std::size_t kNameOffset = 0, kNameWidth = 32;
constexpr std::size_t kAppIdOffset = 32, kAppIdWidth = 16;
constexpr std::size_t kVersionOffset = 48, kVersionWidth = 16;
constexpr std::size_t kProviderOffset = 64, kProviderWidth = 32;
constexpr std::size_t kDescriptorOffset = 96, kDescriptorWidth = 64;
constexpr std::size_t kLoadTimeOffset = 160, kLoadTimeWidth = 14;
constexpr std::size_t kMainAddressOffset = 174;
constexpr std::size_t kEventAddressOffset = 178;
constexpr std::size_t kAppNumberOffset = 182;

// `head` must have at least kMagicSize readable bytes.
bool HasMagic(const std::uint8_t* head) {
    return std::memcmp(head, kAppImageMagic, kMagicSize) == 0;
}

// Compares only magic.size() bytes, with no terminator; the caller must have that many bytes at
// `trailer`.
bool TrailerIs(const std::uint8_t* trailer, std::string_view magic) {
    return std::memcmp(trailer, magic.data(), magic.size()) == 0;
}

// Q23SA magics sit two bytes into the trailer; the Q35 family's fill all twelve.
AppImageKind KindFromTrailer(const std::uint8_t* trailer) {
    // 2 + 10 bytes here and the 12-byte Q35 magics both end at the same trailer byte. The Q28 and
    // Q46 magics map to the same kinds as Q35.
    if (TrailerIs(trailer + 2, "Q23SA-MAPP")) return AppImageKind::Q23saMain;
    if (TrailerIs(trailer + 2, "Q23SA-SAPP")) return AppImageKind::Q23saSub;
    for (std::string_view m : {"KOV-Q35-MAPP", "KOV-Q28-MAPP", "KOV-Q46-MAPP"})
        if (TrailerIs(trailer, m)) return AppImageKind::Q35Main;
    for (std::string_view m : {"KOV-Q35-SAPP", "KOV-Q28-SAPP", "KOV-Q46-SAPP"})
        if (TrailerIs(trailer, m)) return AppImageKind::Q35Sub;
    if (TrailerIs(trailer, "KOV-Q35-MONI")) return AppImageKind::Q35Monitor;
    return AppImageKind::Unknown;
}

AppClassification Classified(AppImageKind kind) {
    return {result::Ok, kind};
}
AppClassification ClassifyFailed(ResultCode code) {
    return {code, AppImageKind::Unknown};
}

// Block offset from the first 24 bytes of a headered image: P + 16 - L, when the 256 bytes
// from there lie wholly inside a file of `fileSize` bytes.
std::optional<std::uint64_t> HeaderedOffset(const std::uint8_t* head, std::uint64_t fileSize,
                                            std::uint32_t& loadAddress) {
    // The load address is stored as 8 ASCII hex digits at bytes 8-15, so it is decoded to 4 bytes
    // before the big-endian read; the info address at 20-23 is already binary.
    std::uint8_t address[4] = {};
    HexToBytes(std::string_view(reinterpret_cast<const char*>(head + kMagicSize), 8), address);
    loadAddress = ReadU32Be(address);
    std::uint32_t infoAddress = ReadU32Be(head + 20);
    // Done in signed 64 bits so an info address below load - 16 gives a negative offset instead of
    // wrapping. With load 0x10000: info 0x10200 gives 528; info 0xFFE0 gives -16, which returns
    // nullopt.
    std::int64_t offset = static_cast<std::int64_t>(infoAddress) + 16 - loadAddress;
    if (offset < 0) return std::nullopt;
    auto at = static_cast<std::uint64_t>(offset);
    // Written as a subtraction after `at > fileSize` so that `at + kAppInfoSize` can never
    // overflow.
    if (at > fileSize || fileSize - at < kAppInfoSize) return std::nullopt;
    return at;
}

// Block offset of a trailed image: 16 + 4n, n the 24-bit little-endian branch target in bytes
// 8-10 of the first 12.
std::optional<std::uint64_t> TrailedOffset(const std::uint8_t* head, std::uint64_t fileSize) {
    // Only bytes 8-10 are read, so 11 bytes suffice. Bytes 8-10 = 10 00 00 give n = 16 and offset
    // 16 + 64 = 80.
    const std::uint64_t at = StructuredInfoOffset(std::span(head, 11));
    if (at > fileSize || fileSize - at < kAppInfoSize) return std::nullopt;
    return at;
}

std::string Field(const std::array<std::uint8_t, kAppInfoSize>& bytes, std::size_t offset,
                  std::size_t width) {
    const std::uint8_t* begin = bytes.data() + offset;
    // A field with no zero byte uses its full width, and anything after the first zero is ignored.
    const std::uint8_t* end = std::find(begin, begin + width, std::uint8_t{0});
    return std::string(begin, end);
}

std::array<std::uint8_t, 4> Four(const std::array<std::uint8_t, kAppInfoSize>& bytes,
                                 std::size_t offset) {
    return {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]};
}

}  // namespace

const char* AppImageKindName(AppImageKind kind) {
    switch (kind) {
        case AppImageKind::Headered:
            return "KindHeadered";
        case AppImageKind::Q23saMain:
            return "KindQ23saMain";
        case AppImageKind::Q23saSub:
            return "KindQ23saSub";
        case AppImageKind::Q35Monitor:
            return "KindQ35Monitor";
        case AppImageKind::Q35Main:
            return "KindQ35Main";
        case AppImageKind::Q35Sub:
            return "KindQ35Sub";
        case AppImageKind::Unknown:
            break;
    }
    return "KindUnknown";
}

std::string AppInfoBlock::Name() const {
    return Field(bytes, kNameOffset, kNameWidth);
}

std::string AppInfoBlock::TrimmedName() const {
    std::string name = Name();
    // For an empty or all-space name, find_last_not_of gives npos, npos + 1 wraps to 0, and the
    // whole string is erased.
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

std::string AppInfoBlock::AppId() const {
    return Field(bytes, kAppIdOffset, kAppIdWidth);
}
std::string AppInfoBlock::Version() const {
    return Field(bytes, kVersionOffset, kVersionWidth);
}
std::string AppInfoBlock::Provider() const {
    return Field(bytes, kProviderOffset, kProviderWidth);
}
std::string AppInfoBlock::Descriptor() const {
    return Field(bytes, kDescriptorOffset, kDescriptorWidth);
}
std::string AppInfoBlock::LoadTimeDigits() const {
    return Field(bytes, kLoadTimeOffset, kLoadTimeWidth);
}
std::array<std::uint8_t, 4> AppInfoBlock::MainAddress() const {
    return Four(bytes, kMainAddressOffset);
}
std::array<std::uint8_t, 4> AppInfoBlock::EventAddress() const {
    return Four(bytes, kEventAddressOffset);
}
std::uint8_t AppInfoBlock::AppNumber() const {
    return bytes[kAppNumberOffset];
}

void AppInfoBlock::SetLoadTime(std::string_view fourteenDigits) {
    // A stamp longer than 14 characters is cut to 14.
    std::size_t n = std::min(fourteenDigits.size(), kLoadTimeWidth);
    auto field = bytes.begin() + kLoadTimeOffset;
    std::copy_n(fourteenDigits.begin(), n, field);
    // A shorter stamp ends with zero bytes, as every text field does.
    std::fill(field + static_cast<std::ptrdiff_t>(n), field + kLoadTimeWidth, std::uint8_t{0});
}

void AppInfoBlock::SetMainAddress(std::span<const std::uint8_t, 4> a) {
    std::copy(a.begin(), a.end(), bytes.begin() + kMainAddressOffset);
}

void AppInfoBlock::SetEventAddress(std::span<const std::uint8_t, 4> a) {
    std::copy(a.begin(), a.end(), bytes.begin() + kEventAddressOffset);
}

void AppInfoBlock::SetAppNumber(std::uint8_t slot) {
    bytes[kAppNumberOffset] = slot;
}

// "12345678901234" becomes "1234/56/78 90:12:34"; a 6-digit stamp "123456" becomes "1234/56".
std::string FormatLoadTime(const AppInfoBlock& info) {
    // A stamp with fewer than 14 digits shows the digits it has, each in its place.
    std::string digits = info.LoadTimeDigits();
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == 4 || i == 6) out += '/';
        if (i == 8) out += ' ';
        if (i == 10 || i == 12) out += ':';
        out += digits[i];
    }
    return out;
}

std::string FormatAddress(std::span<const std::uint8_t, 4> a) {
    return BytesToHex(std::span<const std::uint8_t>(a));
}

AppClassification ClassifyAppImageBytes(std::string_view name, std::span<const std::uint8_t> file) {
    // The extension is checked before the size, and both failures give HeaderInconsistent.
    if (!HasExtension(name, ".bin")) return ClassifyFailed(result::HeaderInconsistent);
    if (file.size() < kClassifyHeadSize) return ClassifyFailed(result::HeaderInconsistent);
    if (HasMagic(file.data())) return Classified(AppImageKind::Headered);
    // The trailer is the file's last bytes. An unmatched trailer still returns Ok with kind
    // Unknown, so callers must check the kind as well as the code.
    return Classified(KindFromTrailer(file.data() + file.size() - kAppImageTrailerSize));
}

ResultCode ReadHeaderedAppInfoBytes(std::span<const std::uint8_t> file, std::uint32_t& loadAddress,
                                    AppInfoBlock& info) {
    if (file.size() < kHeaderedHeadSize) return result::HeaderInconsistent;
    std::uint32_t load = 0;
    auto at = HeaderedOffset(file.data(), file.size(), load);
    if (!at) return result::HeaderInconsistent;
    // HeaderedOffset has already checked that the block lies wholly inside `file`, so this copy
    // stays in bounds.
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(*at), kAppInfoSize, info.bytes.begin());
    loadAddress = load;
    return result::Ok;
}

ResultCode ReadTrailedAppInfoBytes(std::span<const std::uint8_t> file, std::uint32_t& loadAddress,
                                   AppInfoBlock& info) {
    if (file.size() < kTrailedHeadSize) return result::HeaderInconsistent;
    auto at = TrailedOffset(file.data(), file.size());
    if (!at) return result::HeaderInconsistent;
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(*at), kAppInfoSize, info.bytes.begin());
    // Trailed images carry no load address, so it is reported as 0.
    loadAddress = 0;
    return result::Ok;
}

AppClassification ClassifyAppImage(const std::string& path) {
    // Any size: only the head and the trailer are read.
    InputFile in(path, kAnyFileSize);
    if (!in.ok()) return ClassifyFailed(result::FileNotFound);
    // The open comes first here, so a missing file reports FileNotFound whatever its name;
    // ClassifyAppImageBytes checks the extension first.
    if (!HasExtension(path, ".bin")) return ClassifyFailed(result::HeaderInconsistent);
    std::uint8_t head[kClassifyHeadSize];
    if (!in.ReadAt(0, head)) return ClassifyFailed(result::HeaderInconsistent);
    if (HasMagic(head)) return Classified(AppImageKind::Headered);
    std::uint8_t trailer[kAppImageTrailerSize];
    // A file shorter than the trailer is HeaderInconsistent rather than Unknown.
    if (in.size() < kAppImageTrailerSize || !in.ReadAt(in.size() - kAppImageTrailerSize, trailer))
        return ClassifyFailed(result::HeaderInconsistent);
    return Classified(KindFromTrailer(trailer));
}

ResultCode ReadHeaderedAppInfo(const std::string& path, std::uint32_t& loadAddress,
                               AppInfoBlock& info) {
    InputFile in(path, kAnyFileSize);
    if (!in.ok()) return result::FileNotFound;
    std::uint8_t head[kHeaderedHeadSize];
    if (!in.ReadAt(0, head)) return result::HeaderInconsistent;
    std::uint32_t load = 0;
    auto at = HeaderedOffset(head, in.size(), load);
    // Read aside so a failed read leaves the caller's block as it was.
    AppInfoBlock block;
    if (!at || !in.ReadAt(*at, block.bytes)) return result::HeaderInconsistent;
    info = block;
    loadAddress = load;
    return result::Ok;
}

ResultCode ReadTrailedAppInfo(const std::string& path, std::uint32_t& loadAddress,
                              AppInfoBlock& info) {
    InputFile in(path, kAnyFileSize);
    if (!in.ok()) return result::FileNotFound;
    std::uint8_t head[kTrailedHeadSize];
    if (!in.ReadAt(0, head)) return result::HeaderInconsistent;
    auto at = TrailedOffset(head, in.size());
    AppInfoBlock block;
    if (!at || !in.ReadAt(*at, block.bytes)) return result::HeaderInconsistent;
    info = block;
    loadAddress = 0;
    return result::Ok;
}

std::optional<std::size_t> HeaderedAppInfoOffset(std::span<const std::uint8_t> file) {
    if (file.size() < kHeaderedHeadSize) return std::nullopt;
    std::uint32_t load = 0;
    auto at = HeaderedOffset(file.data(), file.size(), load);
    if (!at) return std::nullopt;
    return static_cast<std::size_t>(*at);
}

std::optional<std::size_t> TrailedAppInfoOffset(std::span<const std::uint8_t> file) {
    if (file.size() < kTrailedHeadSize) return std::nullopt;
    auto at = TrailedOffset(file.data(), file.size());
    if (!at) return std::nullopt;
    return static_cast<std::size_t>(*at);
}

// Does no length check: `head` must hold at least 11 bytes.
std::uint64_t StructuredInfoOffset(std::span<const std::uint8_t> head) {
    const std::uint64_t n =
        head[8] | (std::uint64_t{head[9]} << 8) | (std::uint64_t{head[10]} << 16);
    return 16 + 4 * n;
}

// The info address is big-endian at bytes 4-7, made relative to the load address. Load 0x8000 and
// info 0x8100 give 0x100; an info address below the load address gives nullopt.
std::optional<std::uint32_t> StoredImageInfoOffset(std::span<const std::uint8_t> head,
                                                   std::uint32_t loadAddress) {
    const std::uint32_t infoAddress = ReadU32Be(head.data() + 4);
    if (infoAddress < loadAddress) return std::nullopt;
    return infoAddress - loadAddress;
}

namespace {
constexpr std::size_t kStructuredExtra = 2;  // the bytes a structured block has before 174
}  // namespace

// Builds the stamp in a scratch AppInfoBlock so its padding matches, then copies the 14 bytes to
// the same offset. The load time sits before 174, so it is not shifted.
void StructuredInfoBlock::SetLoadTime(std::string_view fourteenDigits) {
    AppInfoBlock head;
    head.SetLoadTime(fourteenDigits);
    std::copy_n(head.bytes.begin() + kLoadTimeOffset, kLoadTimeWidth,
                bytes.begin() + kLoadTimeOffset);
}

void StructuredInfoBlock::SetMainAddress(std::span<const std::uint8_t, 4> a) {
    // From 174 on, the structured layout is two bytes later: main address 176-179, event address
    // 180-183, app number 184.
    std::copy(a.begin(), a.end(), bytes.begin() + kMainAddressOffset + kStructuredExtra);
}

void StructuredInfoBlock::SetEventAddress(std::span<const std::uint8_t, 4> a) {
    std::copy(a.begin(), a.end(), bytes.begin() + kEventAddressOffset + kStructuredExtra);
}

void StructuredInfoBlock::SetAppNumber(std::uint8_t slot) {
    bytes[kAppNumberOffset + kStructuredExtra] = slot;
}

// Copies bytes 0-173 unchanged, skips 174-175, and moves bytes 176 up to kUsed down by two into
// the record.
AppInfoBlock StructuredInfoBlock::Record() const {
    AppInfoBlock record;
    std::copy_n(bytes.begin(), kMainAddressOffset, record.bytes.begin());
    std::copy(bytes.begin() + kMainAddressOffset + kStructuredExtra, bytes.begin() + kUsed,
              record.bytes.begin() + kMainAddressOffset);
    return record;
}

ResultCode LoadProgramImage(const std::string& path, std::optional<AppImageKind> kind,
                            ProgramImage& image) {
    // Reset first so any early return leaves an empty image, not the fields of an earlier one.
    image = ProgramImage{};
    FileError error;
    std::optional<std::vector<std::uint8_t>> bytes =
        ReadWholeFile(path, kMaxAppImageFileSize, &error);
    if (!bytes) {
        // A file over kMaxAppImageFileSize is reported as FileTypeError (33); any other read
        // failure as FileNotFound.
        return error.refusal == FileRefusal::TooLarge ? result::FileTypeError
                                                      : result::FileNotFound;
    }
    image.bytes = std::move(*bytes);
    // A kind given by the caller skips classification, including its .bin extension check.
    if (kind) {
        image.kind = *kind;
    } else {
        const AppClassification found = ClassifyAppImageBytes(path, image.bytes);
        if (found.code != result::Ok) return found.code;
        image.kind = found.kind;
    }
    // A failed block read goes only into image.infoCode: the function still returns Ok, so callers
    // must check infoCode. Q35Monitor and Unknown images read no block.
    switch (image.kind) {
        case AppImageKind::Headered:
            image.infoCode = ReadHeaderedAppInfoBytes(image.bytes, image.loadAddress, image.info);
            break;
        case AppImageKind::Q23saMain:
        case AppImageKind::Q23saSub:
        case AppImageKind::Q35Main:
        case AppImageKind::Q35Sub:
            image.infoCode = ReadTrailedAppInfoBytes(image.bytes, image.loadAddress, image.info);
            break;
        case AppImageKind::Q35Monitor:
        case AppImageKind::Unknown:
            break;
    }
    return result::Ok;
}

}  // namespace dorvanes
