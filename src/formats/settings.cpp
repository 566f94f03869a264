/*
 * Keeps the operator's settings as the raw fixed-size record, with helpers for its zero-terminated
 * text and path fields, and moves it between memory and the settings file. Loading copies stored
 * bytes over the caller's record; only a file that does not exist is replaced by freshly saved
 * defaults. Saving writes the whole array through WriteFileAtomic.
 */
#include "formats/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "formats/file_io.h"

namespace dorvanes {

// Index 0-1 gives 4, 2-4 gives 2, anything higher gives 1; index 6 (115200) gives 1, an 8192-byte
// block, and a stored index above 6 also gives 1.
std::uint8_t BlockDivisorFor(std::uint8_t baudIndex) {
    if (baudIndex <= 1) return 4;
    if (baudIndex > 4) return 1;
    return 2;
}

// Every byte not set below stays zero from the array's value-initialisation.
SettingsRecord SettingsRecord::Defaults() {
    SettingsRecord r;
    r.bytes[settings_offset::UseUsb] = 0;
    r.bytes[settings_offset::PortIndex] = 0;
    r.bytes[settings_offset::BaudIndex] = 6;
    r.bytes[settings_offset::Reserved4 + 0] = 1;
    r.bytes[settings_offset::Reserved4 + 1] = 0;
    r.bytes[settings_offset::Reserved4 + 2] = 2;
    r.bytes[settings_offset::Reserved4 + 3] = 0;
    return r;
}

std::string SettingsRecord::Text(std::size_t offset, std::size_t width) const {
    if (offset >= bytes.size()) return {};
    // A field that would run past the record is cut at its end.
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    // For example offset 2470 with width 150 reads only the record's last 8 bytes.
    const auto end = begin + static_cast<std::ptrdiff_t>(std::min(width, bytes.size() - offset));
    // The text stops at the first zero; a field with no zero yields all of its bytes.
    return std::string(begin, std::find(begin, end, std::uint8_t{0}));
}

bool SettingsRecord::SetText(std::size_t offset, std::size_t width, std::string_view text) {
    // Compared as width > size - offset so that offset + width cannot overflow.
    if (width == 0 || offset > bytes.size() || width > bytes.size() - offset) return false;
    // One byte stays for the terminator: a 150-byte field takes at most 149 characters.
    if (text.size() > width - 1) return false;
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    // Bytes after the terminator keep their earlier contents.
    bytes[offset + text.size()] = 0;
    return true;
}

std::string SettingsRecord::AppFile(std::size_t i) const {
    if (i >= kAppFileCount) return {};
    // Path i starts at AppFiles + i * 150; path 5 ends at 0x4B4, exactly where AppEnabled begins.
    return Text(settings_offset::AppFiles + i * kPathFieldSize, kPathFieldSize);
}

bool SettingsRecord::SetAppFile(std::size_t i, std::string_view path) {
    if (i >= kAppFileCount) return false;
    return SetText(settings_offset::AppFiles + i * kPathFieldSize, kPathFieldSize, path);
}

std::string SettingsFilePath(std::string_view directory) {
    // No directory means the working directory itself.
    if (directory.empty()) return kSettingsFileName;
    std::string path(directory);
    // "dir" becomes "dir/Dorvane.ini" while "dir/" is not given a second slash.
    if (path.back() != '/') path += '/';
    return path + kSettingsFileName;
}

int LoadSettingsBytes(std::span<const std::uint8_t> file, SettingsRecord& record) {
    // Bytes beyond the record size are ignored.
    const std::size_t n = std::min(file.size(), kSettingsSize);
    std::copy_n(file.begin(), n, record.bytes.begin());
    return n == kSettingsSize ? 1 : 0;
}

int LoadSettings(const std::string& path, SettingsRecord& record) {
    auto file = ReadFileBytes(path, kSettingsSize);
    if (file) return LoadSettingsBytes(*file, record);
    // The caller's record holds the defaults from here on, even when the file exists but could not
    // be read and 0 is returned.
    record = SettingsRecord::Defaults();
    // Only a missing file is replaced by a new one; a file that exists but cannot be read
    // (permissions, a folder, a FIFO) is left alone rather than overwritten with defaults.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        SaveSettings(path, record);
        return 1;
    }
    return 0;
}

int SaveSettings(const std::string& path, const SettingsRecord& record) {
    return WriteFileAtomic(path, record.bytes) ? 1 : 0;
}

}  // namespace dorvanes
