// Application image layouts (headered and trailed), their classification, and the 256-byte
// application information block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvanes {

enum class AppImageKind : std::uint8_t {
    Headered = 0,
    Q23saMain = 1,
    Q23saSub = 2,
    Q35Monitor = 3,
    Q35Main = 4,
    Q35Sub = 5,
    Unknown = 255,
};

const char* AppImageKindName(AppImageKind kind);  // "KindHeadered", ...

inline constexpr char kAppImageMagic[] = "KOVAPP23";
inline constexpr std::size_t kAppInfoSize = 256;
inline constexpr std::size_t kAppImageTrailerSize = 12;
// The largest image file the terminal's download buffer takes; readers of a whole image file
// refuse a larger one unread.
inline constexpr std::uint64_t kMaxAppImageFileSize = 6000000;

// Classification keeps the open failure (2) apart from KindQ23saSub (also 2 as a raw byte).
struct AppClassification {
    // 0, or 2 (cannot open, not a regular file) / 31 (its name's extension is not ".bin", short,
    // no trailer)
    ResultCode code = result::Ok;
    AppImageKind kind = AppImageKind::Unknown;  // valid when code is 0
};

// The 256-byte information block, identical in image files and in the terminal's listing.
struct AppInfoBlock {
    std::array<std::uint8_t, kAppInfoSize> bytes{};

    std::string Name() const;            // offset 0, 32 bytes, up to the first zero byte
    std::string TrimmedName() const;     // Name() without trailing spaces
    std::string AppId() const;           // offset 32, 16
    std::string Version() const;         // offset 48, 16
    std::string Provider() const;        // offset 64, 32
    std::string Descriptor() const;      // offset 96, 64
    std::string LoadTimeDigits() const;  // offset 160, 14 raw characters (up to a zero byte)
    std::array<std::uint8_t, 4> MainAddress() const;   // offset 174
    std::array<std::uint8_t, 4> EventAddress() const;  // offset 178
    std::uint8_t AppNumber() const;                    // offset 182

    // Fields the tool stamps before sending an image.
    void SetLoadTime(std::string_view fourteenDigits);
    void SetMainAddress(std::span<const std::uint8_t, 4> a);
    void SetEventAddress(std::span<const std::uint8_t, 4> a);
    void SetAppNumber(std::uint8_t slot);
};

// Dialog formats: "YYYY/MM/DD hh:mm:ss" from the 14 load-time digits; 8 hex digits for an address.
std::string FormatLoadTime(const AppInfoBlock& info);
std::string FormatAddress(std::span<const std::uint8_t, 4> a);

// In-memory forms: `name` is the file's path or name, whose extension (FileExtension) must be
// ".bin" as the file's path would.
AppClassification ClassifyAppImageBytes(std::string_view name, std::span<const std::uint8_t> file);
ResultCode ReadHeaderedAppInfoBytes(std::span<const std::uint8_t> file, std::uint32_t& loadAddress,
                                    AppInfoBlock& info);
ResultCode ReadTrailedAppInfoBytes(std::span<const std::uint8_t> file, std::uint32_t& loadAddress,
                                   AppInfoBlock& info);

// A program file read once, whole, and what it is. The job judges this value before anything
// on the terminal is deleted for it, and the download sends these same bytes.
struct ProgramImage {
    std::vector<std::uint8_t> bytes;
    AppImageKind kind = AppImageKind::Unknown;
    // The information block and load address (0 for a trailed image) when infoCode is 0; 31
    // when the block does not lie inside the file or the kind has none.
    ResultCode infoCode = result::HeaderInconsistent;
    std::uint32_t loadAddress = 0;
    AppInfoBlock info;
};

// Reads the program file at `path` whole (at most kMaxAppImageFileSize bytes: 33 beyond it,
// nothing read; 2 when it cannot be read), classifies it and reads its information block. A
// `kind` given is taken instead of the classification (a converted ".dwn" is headered by
// construction); otherwise the classification's refusal (31) is the result.
ResultCode LoadProgramImage(const std::string& path, std::optional<AppImageKind> kind,
                            ProgramImage& image);

// File forms: read only the bytes they need, from a file of any size. 2 when the file cannot be
// opened or is not a regular file; 31 for a short read or an information block that does not
// lie wholly inside the file.
AppClassification ClassifyAppImage(const std::string& path);
ResultCode ReadHeaderedAppInfo(const std::string& path, std::uint32_t& loadAddress,
                               AppInfoBlock& info);
ResultCode ReadTrailedAppInfo(const std::string& path, std::uint32_t& loadAddress,
                              AppInfoBlock& info);

// Where a structured (trailed) image's information block starts: 16 + 4 n, n the 24-bit
// little-endian branch target in bytes 8-10. The one computation of it; `head` holds at least
// the first 11 bytes.
std::uint64_t StructuredInfoOffset(std::span<const std::uint8_t> head);

// A headered image as the terminal stores it, without its 16-byte header: its bytes 4-7 give
// the block's address, the load address where byte 0 lies. nullopt when it points before it.
std::optional<std::uint32_t> StoredImageInfoOffset(std::span<const std::uint8_t> head,
                                                   std::uint32_t loadAddress);

// A structured image's information block: 260 bytes, as the 256-byte block but with two more
// bytes before the main address, so the addresses and the slot sit 2 bytes further on.
struct StructuredInfoBlock {
    static constexpr std::size_t kSize = 260;
    static constexpr std::size_t kUsed = 258;  // the bytes its record is made of
    std::array<std::uint8_t, kSize> bytes{};

    void SetLoadTime(std::string_view fourteenDigits);
    void SetMainAddress(std::span<const std::uint8_t, 4> a);
    void SetEventAddress(std::span<const std::uint8_t, 4> a);
    void SetAppNumber(std::uint8_t slot);
    // The 256-byte record the terminal's listing shows: bytes 174 and 175 dropped.
    AppInfoBlock Record() const;
};

// File offset of the information block of an image held in memory (headered: P + 16 - L;
// trailed: 16 + 4n); nullopt when the block would not lie wholly inside the file.
std::optional<std::size_t> HeaderedAppInfoOffset(std::span<const std::uint8_t> file);
std::optional<std::size_t> TrailedAppInfoOffset(std::span<const std::uint8_t> file);

}  // namespace dorvanes
