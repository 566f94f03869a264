/*
 * Implements the console side of a job. ConsoleHost turns status, progress and message calls into
 * stderr output: on a terminal it redraws one line with a progress bar, and elsewhere it writes
 * plain lines. It answers the owner and password questions from command-line options or from a
 * prompt without echo. One mutex guards all host state, which the job's worker writes and the
 * command reads afterwards through Status, ListLines and ListSelection. EchoOff and
 * RestoreTerminalEcho share global state so that a signal handler can undo a prompt's change to
 * the terminal.
 */
#include "cli/console_host.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "cli/command_outcome.h"
#include "formats/file_io.h"

namespace dorvanes::cli {

namespace {

// The bar has 30 cells, so each '#' stands for about 3.3 percent.
constexpr int kBarWidth = 30;
// The prompt waits at most 10 ms per poll, so it checks the stop flag between keystrokes.
constexpr int kPromptPollMs = 10;
// Only the first line, of which the terminal takes 8 characters, is used; a page is plenty.
constexpr std::uint64_t kMaxPasswordFileSize = 4096;

// The terminal settings a prompt replaced; written before `gEchoOff` is raised, so a signal
// handler that sees the flag sees them too.
termios gSavedTermios{};
// Exchanged back to false by RestoreTerminalEcho, so the saved settings are put back at most once
// per prompt.
std::atomic<bool> gEchoOff{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Turns echo off on stdin for its lifetime; the echo comes back on every way out.
class EchoOff {
  public:
    EchoOff() {
        termios quiet{};
        // When stdin is not a terminal, tcgetattr fails, echo is left alone and the flag stays
        // false, so the destructor restores nothing.
        if (tcgetattr(STDIN_FILENO, &gSavedTermios) != 0) return;
        quiet = gSavedTermios;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // The flag is raised before echo goes off, so a signal arriving in between still finds the
        // saved settings.
        gEchoOff.store(true);
        // TCSAFLUSH also discards any input typed before the prompt.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() { RestoreTerminalEcho(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

// The percentage in a progress text such as "Downloading program[45%]...".
std::optional<int> PercentIn(const std::string& text) {
    const auto close = text.find("%]");
    if (close == std::string::npos) return std::nullopt;
    const auto open = text.rfind('[', close);
    // Allows one to three digits between '[' and "%]": open+1 == close means empty brackets, and
    // close-open > 4 means four or more digits.
    if (open == std::string::npos || open + 1 == close || close - open > 4) return std::nullopt;
    int value = 0;
    for (std::size_t i = open + 1; i < close; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    // A value above 100, such as 150, gives no bar.
    return value <= 100 ? std::optional<int>(value) : std::nullopt;
}

std::string Bar(int percent) {
    // At 45 percent, 45*30/100 = 13 by integer division, giving 13 '#' and 17 '.'.
    const int filled = percent * kBarWidth / 100;
    return " [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
}

}  // namespace

void RestoreTerminalEcho() noexcept {
    // exchange tests and clears the flag in one atomic step, so a signal handler and the
    // destructor never both restore.
    if (gEchoOff.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTermios);
}

int ResolveListTarget(const AppDirectory& dir, const std::string& target, std::ostream& err) {
    // Only an all-digit target is a position; an empty target or any other character makes it a
    // name.
    const bool position = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!position) {
        const int line = FindListLine(dir, target);
        if (line < 0) err << "No application named \"" << Printable(target) << "\"\n";
        return line;
    }
    // Leading zeros are skipped: "007" reads as 7, while "000" has no nonzero digit and is out of
    // range.
    const std::size_t digits = target.find_first_not_of('0');
    // With at most three significant digits, stoul stays small, and the first digit is nonzero, so
    // the value is at least 1.
    const bool inRange = digits != std::string::npos && target.size() - digits <= 3 &&
                         std::stoul(target.substr(digits)) <= dir.listLines.size();
    if (!inRange) {
        err << "No application at position " << target << " (" << dir.listLines.size()
            << " listed)\n";
        return -1;
    }
    // Positions count from 1 and list indexes from 0: "3" returns 2.
    return static_cast<int>(std::stoul(target.substr(digits))) - 1;
}

ConsoleHost::ConsoleHost(std::ostream& err, bool tty) : err_(err), tty_(tty) {}

void ConsoleHost::EndLine() {
    if (lineOpen_) err_ << '\n';
    lineOpen_ = false;
}

void ConsoleHost::Finish() {
    std::lock_guard lock(mutex_);
    EndLine();
    err_.flush();
}

void ConsoleHost::SetStatus(const std::string& text) {
    std::lock_guard lock(mutex_);
    // A repeated text is dropped, so a log gets each status once.
    if (text == status_) return;
    status_ = text;
    // A new status resets progress_, so the next percentage is drawn even if it equals the last
    // one.
    progress_ = -1;
    if (tty_) {
        // The growing "Handshaking ..." dots and the download percentages redraw one line
        // rather than fill the screen.
        err_ << "\r\x1b[K" << Printable(text);
        if (auto percent = PercentIn(text)) err_ << Bar(*percent);
        lineOpen_ = true;
    } else if (!text.empty()) {
        err_ << Printable(text) << '\n';
    }
    err_.flush();
}

void ConsoleHost::Bell() {
    // Only a person at a terminal hears it; in a log it would be a stray control byte.
    std::lock_guard lock(mutex_);
    if (tty_) err_ << '\a' << std::flush;
}

void ConsoleHost::SetProgress(int percent) {
    std::lock_guard lock(mutex_);
    if (percent == progress_) return;
    progress_ = percent;
    // A negative percentage is stored but never shown.
    if (percent < 0) return;
    if (tty_) {
        err_ << "\r\x1b[K" << Printable(status_) << Bar(percent) << ' ' << percent << '%';
        lineOpen_ = true;
    } else {
        err_ << percent << "%\n";
    }
    err_.flush();
}

void ConsoleHost::Note(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Closes any line drawn in place, so the note starts on a line of its own.
    EndLine();
    err_ << Printable(text) << '\n';
    err_.flush();
}

void ConsoleHost::ShowMessage(const std::string& caption, const std::string& text,
                              MessageIcon /*icon*/) {
    std::lock_guard lock(mutex_);
    EndLine();
    if (!caption.empty()) err_ << Printable(caption) << ": ";
    err_ << Printable(text) << '\n';
    err_.flush();
}

void ConsoleHost::SetApplicationList(const std::vector<std::string>& lines, int selected) {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    selected_ = selected;
}

void ConsoleHost::SetAnswers(ConsoleAnswers answers, const std::atomic<std::uint32_t>* stop) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    stop_ = stop;
}

std::optional<int> ConsoleHost::AskOwner(const AppDirectory& dir) {
    std::lock_guard lock(mutex_);
    EndLine();
    // Without --owner the question counts as cancelled; there is never a prompt for it.
    if (!answers_.owner) {
        err_ << "The parameter files need their application: give --owner POSITION|NAME\n";
        return std::nullopt;
    }
    const int line = ResolveListTarget(dir, *answers_.owner, err_);
    if (line < 0) return std::nullopt;
    return line;
}

std::optional<std::string> ConsoleHost::AskPassword() {
    std::lock_guard lock(mutex_);
    EndLine();
    if (!answers_.passwordFile.empty()) {
        FileError error;
        const auto bytes = ReadWholeFile(answers_.passwordFile, kMaxPasswordFileSize, &error);
        if (!bytes) {
            // A read error is described first, then the general line follows; an empty file gets
            // only the general line.
            err_ << DescribeFileError(Printable(answers_.passwordFile), error) << '\n';
        }
        if (!bytes || bytes->empty()) {
            err_ << "Cannot read the super password from " << Printable(answers_.passwordFile)
                 << '\n';
            return std::nullopt;
        }
        // Only the first line is the password; with no newline it is the whole file.
        std::string password(bytes->begin(), std::find(bytes->begin(), bytes->end(), '\n'));
        // A CRLF ending leaves a '\r', which is removed here.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return password;
    }
    if (isatty(STDIN_FILENO) != 1) {
        err_ << "The key download needs the super password: give --password-file FILE or run "
                "on a terminal\n";
        return std::nullopt;
    }

    EchoOff quiet;
    err_ << "Super password: ";
    err_.flush();
    std::string password;
    // The loop also ends when the stop flag is set, which cancels the prompt.
    while (stop_ == nullptr || stop_->load() == 0) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&in, 1, kPromptPollMs);
        // A poll interrupted by a signal just retries; any other poll error ends the prompt as
        // cancelled.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error cancels the prompt.
        if (n <= 0) break;
        if (c == '\n' || c == '\r') {
            err_ << '\n';
            return password;
        }
        password.push_back(c);
    }
    err_ << '\n';
    return std::nullopt;
}

std::string ConsoleHost::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<std::string> ConsoleHost::ListLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int ConsoleHost::ListSelection() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

}  // namespace dorvanes::cli
