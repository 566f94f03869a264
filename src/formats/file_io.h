// Whole-file reads, and writes that never leave a half-written file where a good one stood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvanes {

// Why a PC file was refused. Every refusal comes before a byte of the file is read.
enum class FileRefusal : std::uint8_t {
    None,
    CannotOpen,  // missing, not permitted, or a read that failed
    NotRegular,  // a directory, FIFO, device or socket: it may block, or never end
    TooLarge,    // larger than the reader's limit
};

struct FileError {
    FileRefusal refusal = FileRefusal::None;
    // The system's text, "not a regular file (a FIFO)" or "larger than N bytes".
    std::string reason;
};

// One line naming the file and why it was refused: "PATH could not be opened: REASON",
// "PATH is not a regular file (a FIFO)" or "PATH is larger than N bytes".
std::string DescribeFileError(std::string_view path, const FileError& error);

// No limit beyond the file's own end; for reads that take only the first bytes.
inline constexpr std::uint64_t kAnyFileSize = UINT64_MAX;

// The one way a PC file is opened for reading. Only a regular file of at most `maxSize` bytes
// opens; anything else is refused without waiting (a FIFO's open would block until a writer
// comes) and before any of it is read. Every read comes from the descriptor that was checked.
class InputFile {
  public:
    InputFile(const std::string& path, std::uint64_t maxSize);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool ok() const { return fd_ >= 0 && error_.refusal == FileRefusal::None; }
    const FileError& error() const { return error_; }
    std::uint64_t size() const { return size_; }  // when it was opened

    // True only when all of `out` was read from `offset`.
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // Up to maxBytes from the start, fewer when the file is shorter; nullopt when a read fails.
    std::optional<std::vector<std::uint8_t>> ReadHead(std::size_t maxBytes);
    // The whole file; nullopt when a read fails or it grew past the limit since it was opened.
    std::optional<std::vector<std::uint8_t>> ReadAll();

  private:
    void Refuse(FileRefusal refusal, std::string reason);

    int fd_ = -1;
    std::uint64_t maxSize_;
    std::uint64_t size_ = 0;
    FileError error_;
};

// Reads up to maxBytes from the start of a regular file (all of it by default). nullopt when it
// cannot be opened or is not a regular file; `error` (if given) then receives the reason.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path,
                                                       std::size_t maxBytes = SIZE_MAX,
                                                       std::string* error = nullptr);

// Reads a whole regular file of at most maxSize bytes; a larger one is refused unread.
// nullopt on any refusal, which `error` (if given) receives.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path,
                                                       std::uint64_t maxSize,
                                                       FileError* error = nullptr);

// Size of a regular file, or nullopt when it cannot be opened.
std::optional<std::uint64_t> FileSize(const std::string& path);

// Writes bytes to a temporary file beside `path`, flushes it and renames it over `path`.
// On failure the old file (if any) is untouched, the temporary file is removed, and `error`
// (if given) receives the system's reason.
bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error = nullptr);

std::string ToLowerAscii(std::string_view text);
bool ContainsNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);

// A file's kind by its name: the last suffix of the file's own name (after the last "/"),
// lower-cased, with its dot: ".bin" for "/data/old.dwn/Boot.BIN". Empty when the name has no
// dot, or only a leading one (".bin" is a hidden file's name, not an extension). Folders in the
// path and earlier suffixes ("boot.bin.dwn") never count.
std::string FileExtension(std::string_view path);
// FileExtension(path) equals `extension` (".bin"), compared without regard to case.
bool HasExtension(std::string_view path, std::string_view extension);

}  // namespace dorvanes
