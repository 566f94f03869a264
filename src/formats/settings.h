// "Dorvane.ini": the operator's choices as one fixed 2478-byte binary record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorvanes {

inline constexpr char kSettingsFileName[] = "Dorvane.ini";
inline constexpr std::size_t kSettingsSize = 2478;
inline constexpr std::size_t kPathFieldSize = 150;  // 149 characters and a terminator
inline constexpr std::size_t kListFieldSize = 300;  // up to four paths, each followed by ";"
inline constexpr std::size_t kAppFileCount = 6;

// Field offsets in the record.
namespace settings_offset {
inline constexpr std::size_t LastTab = 0x000;
inline constexpr std::size_t PosModel = 0x001;
inline constexpr std::size_t BiosFile = 0x002;
inline constexpr std::size_t BiosEnabled = 0x098;
inline constexpr std::size_t MonitorFile = 0x099;
inline constexpr std::size_t MonitorEnabled = 0x12F;
inline constexpr std::size_t AppFiles = 0x130;
inline constexpr std::size_t AppEnabled = 0x4B4;
inline constexpr std::size_t FontFile = 0x4B5;
inline constexpr std::size_t FontEnabled = 0x54B;
inline constexpr std::size_t KeyFileList = 0x54C;
inline constexpr std::size_t KeyEnabled = 0x678;
inline constexpr std::size_t ParamFileList = 0x679;
inline constexpr std::size_t ParamEnabled = 0x7A5;
inline constexpr std::size_t DriverFile = 0x7A6;
inline constexpr std::size_t DriverEnabled = 0x83C;
inline constexpr std::size_t DriverFontFile = 0x83D;
inline constexpr std::size_t DriverFontEnabled = 0x8D3;
inline constexpr std::size_t SerialPart1 = 0x8D4;  // 9 bytes: 8 characters
inline constexpr std::size_t SerialEnabled = 0x8DD;
inline constexpr std::size_t SerialPart2 = 0x8DE;  // 31 bytes: at most 23 characters
inline constexpr std::size_t UseUsb = 0x8FD;
inline constexpr std::size_t PortIndex = 0x8FE;
inline constexpr std::size_t BaudIndex = 0x8FF;
inline constexpr std::size_t Reserved4 = 0x900;
inline constexpr std::size_t DeleteParamFiles = 0x904;
inline constexpr std::size_t KbdSelected = 0x905;
inline constexpr std::size_t KbdPath = 0x906;
inline constexpr std::size_t Reserved18 = 0x99C;
}  // namespace settings_offset

inline constexpr std::array<std::uint32_t, 7> kBaudRates = {9600,  14400, 19200, 28800,
                                                            38400, 57600, 115200};

// 8192 / BlockDivisor is the transfer block: 4 at 9600-14400, 2 at 19200-38400, 1 above.
std::uint8_t BlockDivisorFor(std::uint8_t baudIndex);

// The raw record with typed access. Nothing is validated: a damaged file's values come back
// as stored, and callers bring them into range where they use them.
class SettingsRecord {
  public:
    std::array<std::uint8_t, kSettingsSize> bytes{};

    // The record of a new file: zeros, BaudIndex 6 (115200), reserved bytes 1, 0, 2, 0.
    static SettingsRecord Defaults();

    std::uint8_t Byte(std::size_t offset) const { return bytes[offset]; }
    void SetByte(std::size_t offset, std::uint8_t v) { bytes[offset] = v; }

    // Text of a zero-terminated field of `width` bytes (never read past the field).
    std::string Text(std::size_t offset, std::size_t width) const;
    // Stores text and its terminator; false (field unchanged) if it needs more than width - 1.
    bool SetText(std::size_t offset, std::size_t width, std::string_view text);

    std::string AppFile(std::size_t i) const;  // i < 6
    bool SetAppFile(std::size_t i, std::string_view path);

    std::uint8_t BlockDivisor() const { return BlockDivisorFor(Byte(settings_offset::BaudIndex)); }
};

// dir + "/" + "Dorvane.ini", without doubling a trailing "/".
std::string SettingsFilePath(std::string_view directory);

// Reads up to 2478 bytes over `record` (missing bytes stay as they were); returns 1 when the
// whole record was read, 0 after a short read. A missing file gives the defaults, which are
// saved at once, and returns 1.
int LoadSettings(const std::string& path, SettingsRecord& record);
// The same from bytes already in memory (no file is created). Returns 1 for 2478 or more bytes.
int LoadSettingsBytes(std::span<const std::uint8_t> file, SettingsRecord& record);
// Writes the record whole, atomically; returns 1 when written, 0 otherwise.
int SaveSettings(const std::string& path, const SettingsRecord& record);

}  // namespace dorvanes
