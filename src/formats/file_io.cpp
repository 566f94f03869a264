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
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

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

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path,
                                                       std::size_t maxBytes, std::string* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        SetError(error, EISDIR);
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    if (S_ISREG(st.st_mode))
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes));
    std::uint8_t chunk[65536];
    while (data.size() < maxBytes) {
        std::size_t want = std::min(sizeof chunk, maxBytes - data.size());
        ssize_t r = ::read(fd.get(), chunk, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            return std::nullopt;
        }
        if (r == 0) break;
        data.insert(data.end(), chunk, chunk + r);
    }
    return data;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes,
                     std::string* error) {
    // The temporary file sits beside the target so the rename stays within one file system.
    std::string tmpl = path + ".XXXXXX";
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) {
        SetError(error, errno);
        return false;
    }
    auto fail = [&](int err) {
        ::unlink(tmpl.c_str());
        SetError(error, err);
        return false;
    };
    // mkstemp creates 0600; give the file the usual permissions of a newly created one.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat old {};
    mode_t mode = (::stat(path.c_str(), &old) == 0) ? (old.st_mode & 07777) : (0666 & ~mask);
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!WriteAll(fd.get(), bytes.data(), bytes.size())) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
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

std::size_t FindLastNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    std::string lower = ToLowerAscii(text);
    std::string lowerNeedle = ToLowerAscii(needle);
    std::size_t pos = lower.rfind(lowerNeedle);
    if (pos == std::string::npos || pos < from) return std::string_view::npos;
    return pos;
}

bool ContainsNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size()) return false;
    return ToLowerAscii(text.substr(from)).find(ToLowerAscii(needle)) != std::string::npos;
}

}  // namespace dorvanes
