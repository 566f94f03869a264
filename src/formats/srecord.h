// Motorola S-record images: ".dwn" files converted to headered ".bin" images, and S-record
// text decoded into memory images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "formats/app_image.h"

namespace dorvanes {

// The ".bin" path for a ".dwn" path: the file name's own ".dwn" extension (any case) replaced by
// ".bin", the rest keeping its case ("/data/Apps/Demo.DWN" gives "/data/Apps/Demo.bin"). Empty
// when the name's extension is not ".dwn" ("old.dwn/x.txt", "a.dwn.txt").
std::string DwnToBinPath(std::string_view dwnPath);

// Whether the bytes are S-record text: printable ASCII in lines (CR LF, LF or CR; blank lines
// and one closing end-of-file mark 0x1A allowed), every line that is not blank starting with "S"
// and a digit, and at least one such line. Such a file is sent only after conversion, never raw
// into a flash area, whatever it is called.
bool IsSRecordText(std::span<const std::uint8_t> bytes);

// The largest ".dwn" text converted: eight characters for each byte of the largest image the
// download takes, which S-records of as few as three data bytes each stay within.
inline constexpr std::uint64_t kMaxDwnFileSize = 8 * kMaxAppImageFileSize;

// Converts S-record text into a headered image ("KOVAPP23", eight address characters, data).
// Returns 0, or 33 with message "File Format Error!" for a malformed or cut-short record.
ResultCode ConvertDwnBytes(std::string_view text, std::vector<std::uint8_t>& bin,
                           std::string& message);

// Converts the ".dwn" file at dwnPath into the ".bin" beside it (written atomically).
// Returns 0; 33 when the path has no ".dwn" (no message) or the text is malformed
// ("File Format Error!") or the input is larger than kMaxDwnFileSize; 2 when the input cannot be
// opened or is not a regular file (DescribeFileError's text) or the output cannot be created
// ("<bin path> could not be created"). `message` receives the text
// the caller shows in a message box (empty when none); `binPath` receives the output path.
ResultCode ConvertDwnToBin(const std::string& dwnPath, std::string& binPath, std::string& message);

// Decodes S-record text into a memory image (eight address characters, then the data bytes).
// Returns 0 with the image and the characters consumed through the termination record's line
// end; 1 on a format error, a cut-short record, or an image larger than `capacity`.
int SRecordsToImage(std::string_view text, std::vector<std::uint8_t>& image, std::size_t& consumed,
                    std::size_t capacity = 40000);

}  // namespace dorvanes
