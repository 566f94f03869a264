// The outcome every step of every layer reports: 0 success, 1-10 the terminal's own file-system
// status, the rest the tool's.
#pragma once

#include <cstdint>

namespace dorvanes {

// Unsigned 8-bit outcome of every step: 0 success, 1-10 the terminal's own file-system status.
using ResultCode = std::uint8_t;

namespace result {
inline constexpr ResultCode Ok = 0;
inline constexpr ResultCode PosFileExists = 1;
// The tool also uses this code for a local file it cannot open, as ClassifyAppImage and
// LoadProgramImage do.
inline constexpr ResultCode FileNotFound = 2;
inline constexpr ResultCode PosStorageFull = 3;
inline constexpr ResultCode PosTooManyFiles = 4;
inline constexpr ResultCode PosInvalidHandle = 5;
inline constexpr ResultCode PosInvalidOpenMode = 6;
inline constexpr ResultCode PosNoFileSystem = 7;
inline constexpr ResultCode CannotOpenPosFile = 8;
inline constexpr ResultCode PosFileOpened = 9;
inline constexpr ResultCode PosStopLoading = 10;
// From here on the codes are the tool's own. The numbering has gaps (17-21, 23, 27, 30, 36,
// 39-40), so a code cannot index a dense table.
inline constexpr ResultCode HandshakeFailed = 11;
inline constexpr ResultCode ModelNotSupported = 12;
inline constexpr ResultCode InitDataError = 13;
inline constexpr ResultCode DlpgmError = 14;
inline constexpr ResultCode EraseFlashError = 15;
inline constexpr ResultCode WriteFlashError = 16;
inline constexpr ResultCode KeyDownloadRefused = 22;
// `sysinit` also reports this for a .bin monitor that lacks its header.
inline constexpr ResultCode FileFormatError = 24;
inline constexpr ResultCode LinkNotOpened = 25;
inline constexpr ResultCode UsbOpenError = 26;
// The exit status after Ctrl-C.
inline constexpr ResultCode Stopped = 28;
inline constexpr ResultCode VerificationFail = 29;
// app_image.cpp returns this for a wrong extension, a file too short for its head, and an info
// block that falls outside the file.
inline constexpr ResultCode HeaderInconsistent = 31;
inline constexpr ResultCode NothingSelected = 32;
// LoadProgramImage returns this when a file is over its size limit.
inline constexpr ResultCode FileTypeError = 33;
inline constexpr ResultCode TooManyApplications = 34;
inline constexpr ResultCode FontTooLarge = 35;
inline constexpr ResultCode RebuildFsError = 37;
inline constexpr ResultCode NoApplication = 38;
inline constexpr ResultCode ClockError = 41;
inline constexpr ResultCode TerminalStatus255 = 254;
// 255 is the largest value a ResultCode can hold.
inline constexpr ResultCode NoReply = 255;
}  // namespace result

}  // namespace dorvanes
