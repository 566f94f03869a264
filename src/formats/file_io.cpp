/*
 * Opens PC files for reading only when they are regular files within a size limit, and writes
 * files by replacing them whole. InputFile checks the name with stat, opens without blocking,
 * checks the descriptor again with fstat, applies the size limit and only then clears O_NONBLOCK.
 * Any refusal closes the descriptor and records a FileError, after which every read returns
 * nothing. ReadFileBytes and ReadWholeFile wrap InputFile for prefix and whole reads.
 * WriteFileAtomic writes beside the target and renames over it, and the remaining functions
 * compare names and extensions without regard to ASCII case.
 */
#include "formats/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace dorvanes {

namespace {

void SetError(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

// Closes a descriptor on every path out of a function.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor back and leaves -1, so the destructor does not close it a second time
    // after an explicit close.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// write may take fewer bytes than asked, so the loop advances by what was written and retries on
// EINTR; on failure errno is left from the failed write for the caller.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind";
}

std::string NotRegularReason(mode_t mode) {
    return std::string("not a regular file (") + FileKind(mode) + ")";
}

}  // namespace

std::string DescribeFileError(std::string_view path, const FileError& error) {
    std::string text(path);
    if (error.refusal == FileRefusal::CannotOpen) {
        text += " could not be opened";
        if (!error.reason.empty()) text += ": " + error.reason;
        return text;
    }
    return text + " is " + error.reason;
}

InputFile::InputFile(const std::string& path, std::uint64_t maxSize) : maxSize_(maxSize) {
    // Refused by name first: merely opening a tty may change its modem lines.
    struct stat st {};
    // A failed stat, for a missing file say, is not a refusal here: the open below then fails and
    // reports the system's reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Refuse(FileRefusal::NotRegular, NotRegularReason(st.st_mode));
        return;
    }
    // O_NONBLOCK: should a FIFO take the name's place after that check, its open must not wait
    // for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        Refuse(FileRefusal::CannotOpen, std::strerror(errno));
        return;
    }
    // What the descriptor is decides, not what the name was a moment ago.
    if (::fstat(fd_, &st) != 0) {
        Refuse(FileRefusal::CannotOpen, std::strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Refuse(FileRefusal::NotRegular, NotRegularReason(st.st_mode));
        return;
    }
    // A negative st_size is taken as 0.
    size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size_ > maxSize_) {
        Refuse(FileRefusal::TooLarge, "larger than " + std::to_string(maxSize_) + " bytes");
        return;
    }
    // Once the descriptor is known to be a regular file, O_NONBLOCK is cleared so later reads are
    // ordinary blocking reads; if that fails, the file is refused.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
        Refuse(FileRefusal::CannotOpen, std::strerror(errno));
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// After any refusal fd_ is -1, so ok() is false and ReadAt, ReadHead and ReadAll all return
// nothing.
void InputFile::Refuse(FileRefusal refusal, std::string reason) {
    error_ = FileError{refusal, std::move(reason)};
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!ok()) return false;
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        // pread reads at an explicit offset without moving the descriptor's file position. A zero
        // return means the file ended before out was filled, and that counts as failure.
        const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> InputFile::ReadHead(std::size_t maxBytes) {
    if (!ok()) return std::nullopt;
    std::vector<std::uint8_t> data;
    // The reservation uses the size seen at open; if the file has grown or shrunk since, only the
    // amount appended changes.
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_, maxBytes)));
    std::uint8_t chunk[65536];
    while (data.size() < maxBytes) {
        const std::size_t want = std::min(sizeof chunk, maxBytes - data.size());
        const ssize_t r = ::pread(fd_, chunk, want, static_cast<off_t>(data.size()));
        if (r < 0) {
            if (errno == EINTR) continue;
            // A failed read is recorded as CannotOpen, so error() reports it and the file counts
            // as refused from then on.
            Refuse(FileRefusal::CannotOpen, std::strerror(errno));
            return std::nullopt;
        }
        if (r == 0) break;
        data.insert(data.end(), chunk, chunk + r);
    }
    return data;
}

std::optional<std::vector<std::uint8_t>> InputFile::ReadAll() {
    // One byte past the limit tells a file that grew after it was opened.
    const std::uint64_t bound = std::min<std::uint64_t>(maxSize_, SIZE_MAX - 1) + 1;
    auto data = ReadHead(static_cast<std::size_t>(bound));
    if (data && data->size() > maxSize_) {
        Refuse(FileRefusal::TooLarge, "larger than " + std::to_string(maxSize_) + " bytes");
        return std::nullopt;
    }
    return data;
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path,
                                                       std::size_t maxBytes, std::string* error) {
    // With kAnyFileSize only the kind of file can refuse it; maxBytes bounds the read instead.
    InputFile file(path, kAnyFileSize);
    auto data = file.ReadHead(maxBytes);
    if (!data && error) *error = file.error().reason;
    return data;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path,
                                                       std::uint64_t maxSize, FileError* error) {
    InputFile file(path, maxSize);
    auto data = file.ReadAll();
    if (!data && error) *error = file.error();
    return data;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file reports that file's size.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error) {
    // The temporary file sits beside the target so the rename stays within one file system.
    std::string tmpl = path + ".XXXXXX";
    // mkstemp replaces the X's in tmpl itself, so tmpl then names the file it created.
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) {
        SetError(error, errno);
        return false;
    }
    // Every failure after creation removes the temporary file and leaves the target as it was.
    auto fail = [&](int err) {
        ::unlink(tmpl.c_str());
        SetError(error, err);
        return false;
    };
    // mkstemp creates 0600; give the file the usual permissions of a newly created one.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat old {};
    // An existing target keeps its permission bits; a new one gets 0666 less the umask, e.g. 0644
    // with umask 022.
    mode_t mode = (::stat(path.c_str(), &old) == 0) ? (old.st_mode & 07777) : (0666 & ~mask);
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return fail(errno);
    // The data is flushed before the rename, so the target's name is only moved to a file whose
    // contents were already flushed.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // release comes before close so that Fd's destructor does not close the same descriptor number
    // again.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    return true;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ContainsNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    // A start past the end never matches; an empty needle matches any text from a valid start.
    if (from > text.size()) return false;
    return ToLowerAscii(text.substr(from)).find(ToLowerAscii(needle)) != std::string::npos;
}

std::string FileExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden file's name; a trailing dot, as in "notes.", yields just
    // ".".
    if (dot == std::string_view::npos || dot == 0) return {};
    return ToLowerAscii(name.substr(dot));
}

bool HasExtension(std::string_view path, std::string_view extension) {
    // An empty extension never matches, even for a name that has none.
    return !extension.empty() && FileExtension(path) == ToLowerAscii(extension);
}

}  // namespace dorvanes
