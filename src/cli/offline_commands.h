// The dorvanes-cli commands that need no terminal: file information, conversion, compression,
// key files and the settings record.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/app_image.h"
#include "formats/lzari.h"

namespace dorvanes::cli {

// Exit status for a command line that cannot be run as written.
inline constexpr int kUsageExit = 64;

// The largest file `compress` reads: compression serves the download, which sends no more.
inline constexpr std::uint64_t kMaxCompressInputSize = kMaxAppImageFileSize;
// The largest file `decompress` reads: the most `compress` makes of such an input.
inline constexpr std::uint64_t kMaxDecompressInputSize =
    kCompressedFontHeaderSize + LzariMaxEncodedSize(kMaxCompressInputSize);

// Where a command reports: `out` for what it reports, `err` for messages as they happen.
struct Console {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
};

// How a command ended: its exit status, the last line for stdout (none after a usage error) and
// what it reports under --json.
struct Outcome {
    int exitCode = 0;
    std::optional<std::string> finalLine;
    nlohmann::json report = nlohmann::json::object();  // the command's own fields
};

// Ends stdout: under --json exactly one document, the report with `result` and `message`;
// otherwise the final line. Nothing after a usage error.
void WriteOutcome(Console& con, Outcome outcome);

Outcome RunInfo(const std::string& path, Console& con);
Outcome RunConvert(const std::string& dwnPath, Console& con);
Outcome RunCompress(const std::string& inPath, const std::string& outPath, bool font, Console& con);
Outcome RunDecompress(const std::string& inPath, const std::string& outPath, Console& con);
Outcome RunKeyfileCreate(const std::string& outPath, const std::vector<std::string>& keySpecs,
                         Console& con);
Outcome RunKeyfileList(const std::string& path, Console& con);
Outcome RunSettingsShow(const std::string& path, Console& con);

// "INDEX=HEX16": an index 1..100 and exactly 16 hexadecimal digits; nullopt otherwise.
struct KeySpec {
    int index = 0;
    std::array<std::uint8_t, 8> key{};
};
std::optional<KeySpec> ParseKeySpec(std::string_view text);

// "COMn=PATH" with n 1..32 and a non-empty path; nullopt otherwise.
struct PortMapping {
    int comNumber = 0;
    std::string path;
};
std::optional<PortMapping> ParsePortMapping(std::string_view text);

// File-derived text made safe for a terminal and for JSON: printable ASCII kept, every other
// byte written as \xNN.
std::string Printable(std::string_view text);

}  // namespace dorvanes::cli
