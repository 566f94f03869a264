#include "cli/console_host.h"

#include <ostream>

#include "cli/offline_commands.h"

namespace dorvanes::cli {

namespace {

constexpr int kBarWidth = 30;

}  // namespace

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
    if (text == status_) return;
    status_ = text;
    progress_ = -1;
    if (tty_) {
        // The growing "Handshaking ..." dots redraw one line rather than fill the screen.
        err_ << "\r\x1b[K" << Printable(text);
        lineOpen_ = true;
    } else if (!text.empty()) {
        err_ << Printable(text) << '\n';
    }
    err_.flush();
}

void ConsoleHost::SetProgress(int percent) {
    std::lock_guard lock(mutex_);
    if (percent == progress_) return;
    progress_ = percent;
    if (percent < 0) return;
    if (tty_) {
        const int filled = percent * kBarWidth / 100;
        err_ << "\r\x1b[K" << Printable(status_) << " [" << std::string(filled, '#')
             << std::string(kBarWidth - filled, '.') << "] " << percent << '%';
        lineOpen_ = true;
    } else {
        err_ << percent << "%\n";
    }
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
