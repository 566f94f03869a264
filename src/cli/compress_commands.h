// dorvanes-cli's `compress` and `decompress`: files in the LZARI form the terminal decodes, plain
// or in the compressed font library layout.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_outcome.h"
#include "cli/command_registry.h"
#include "formats/app_image.h"
#include "formats/lzari.h"

namespace dorvanes::cli {

// The largest file `compress` reads: compression serves the download, which sends no more.
inline constexpr std::uint64_t kMaxCompressInputSize = kMaxAppImageFileSize;
// The largest file `decompress` reads: the most `compress` makes of such an input.
inline constexpr std::uint64_t kMaxDecompressInputSize =
    kCompressedFontHeaderSize + LzariMaxEncodedSize(kMaxCompressInputSize);

Outcome RunCompress(const std::string& inPath, const std::string& outPath, bool font, Console& con);
Outcome RunDecompress(const std::string& inPath, const std::string& outPath, Console& con);

void AddCompressCommands(CommandRegistry& commands);

}  // namespace dorvanes::cli
