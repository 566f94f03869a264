// Moving one PC file into the terminal's file system: programs, font libraries, parameter
// files, and key files under the super password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "formats/app_image.h"
#include "monitor/session.h"
#include "monitor/syspara.h"

namespace dorvanes {

inline constexpr std::uint64_t kMaxDownloadFileSize = 6000000;
inline constexpr char kAppCrcMarker[] = "APP CRC OK";
inline constexpr char kFontLibName[] = "FontLib";

// The terminal's name of the program file in slot `appNumber` ("AppFile<n>").
std::string AppFileName(std::uint8_t appNumber);

namespace download_kind {
inline constexpr std::uint8_t Manager = 0;
inline constexpr std::uint8_t Application = 1;
inline constexpr std::uint8_t FontLibrary = 2;
inline constexpr std::uint8_t Parameter = 4;
inline constexpr std::uint8_t DownloadedParameter = 6;
}  // namespace download_kind

// What a download needs beyond the session: the block size and the slot being written.
struct DownloadState {
    std::uint8_t blockDivisor = 1;      // fixed when the job starts: blocks of 8192 / divisor
    std::uint8_t currentAppNumber = 0;  // CurrentAppNumber
    // Filled by a program download, for its registration in "SysPara".
    SysParaChange registration;
    // Set once the terminal file being downloaded is open for writing: whatever it held before
    // is gone. A program download that fails before then left the terminal's file as it was.
    bool fileOpened = false;
    // The time stamp written into program information blocks; the job's local time.
    std::function<std::tm()> localTime;
};

// Checks on a PC file's first bytes that the program and font downloads make, shared with the
// job that must know before it deletes anything on the terminal for the file.
inline constexpr std::size_t kProgramHeadSize = 16;  // "KOVAPP23" and the load address digits
inline constexpr std::size_t kFontHeaderSize = 337;
// A headered program whose load address (bytes 8-15 as text) the terminal does not take.
bool ProgramAddressRefused(std::string_view address, int variant);
// A font library header (the file's first kFontHeaderSize bytes) that this terminal takes.
bool FontHeaderAccepted(std::span<const std::uint8_t> header, int variant);

// The terminal file name of a parameter file: the name without its folder, its last 16
// characters, upper-cased; a name containing ".env" (any case) becomes "EnvFile".
std::string ParameterFileTerminalName(const std::string& path);
// The first two of `paths` (by position) that would be stored as one terminal file, where the
// second would replace the first; nullopt when every name is its own.
std::optional<std::pair<std::size_t, std::size_t>> FindTerminalNameClash(
    const std::vector<std::string>& paths);

ResultCode DownloadFile(MonitorSession& session, DownloadState& state, const std::string& path,
                        std::uint8_t owner, std::uint8_t kind);
ResultCode DownloadStructuredProgram(MonitorSession& session, DownloadState& state,
                                     const std::string& path, std::uint8_t owner,
                                     std::uint8_t& kind);
// What the program download refuses in an image for a terminal of `variant`, judged before
// anything on the terminal is touched (and by the job before it deletes an installed copy): 2
// empty, 24 shorter than its head, 33 a load address the terminal does not take or a
// structured block beyond 1 MiB, 31 an entry table or information block outside the image or a
// structured image without a manager or application trailer.
ResultCode CheckProgramImage(const ProgramImage& image, int variant);

// Chooses manager or application, sends the image's bytes and registers it in "SysPara".
ResultCode DownloadProgram(MonitorSession& session, DownloadState& state,
                           const ProgramImage& image);
// The same for the program file at `path`, read once.
ResultCode DownloadProgram(MonitorSession& session, DownloadState& state, const std::string& path);
ResultCode DownloadFontLibrary(MonitorSession& session, DownloadState& state,
                               const std::string& path);
ResultCode DownloadParameterFiles(MonitorSession& session, DownloadState& state,
                                  const std::vector<std::string>& paths,
                                  std::uint8_t applicationNumber);

// Asks the operator for the super password (on the window's thread); nullopt when cancelled.
using PasswordRequest = std::function<std::optional<std::string>()>;
// Proves the super password and sends every key file's records under it.
ResultCode DownloadKeyFiles(MonitorSession& session, const std::vector<std::string>& paths,
                            const PasswordRequest& askPassword);

}  // namespace dorvanes
