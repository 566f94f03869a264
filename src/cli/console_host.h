// The job host of dorvanes-cli: status texts and progress on stderr as they change, message
// boxes as "caption: text", the application list kept for the command's report, and the
// operator's answers (owner application, super password) from options or a prompt.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/job_host.h"
#include "jobs/app_directory.h"

namespace dorvanes::cli {

// The list line `target` names: a position from 1, or a name compared as the list shows it
// (trailing spaces removed); -1, with the reason on `err`, when there is none.
int ResolveListTarget(const AppDirectory& dir, const std::string& target, std::ostream& err);

// Puts the terminal's echo back if a password prompt turned it off; safe in a signal handler.
void RestoreTerminalEcho() noexcept;

// Where the operator's answers come from.
struct ConsoleAnswers {
    std::optional<std::string> owner;  // --owner: a list position from 1, or a name
    std::string passwordFile;          // --password-file; empty: prompt when stdin is a terminal
};

class ConsoleHost final : public JobHost {
  public:
    // `tty`: redraw the status and a progress bar in place instead of writing lines.
    ConsoleHost(std::ostream& err, bool tty);

    void SetStatus(const std::string& text) override;
    void SetProgress(int percent) override;
    void Bell() override;
    void Note(const std::string& text) override;
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override;
    void DisableControls() override {}
    void EnableControls() override {}
    void SetApplicationList(const std::vector<std::string>& lines, int selected) override;

    // Ends a line drawn in place, before the command writes its report.
    void Finish();

    // The answers the dialog requests give; `stop` ends a waiting prompt.
    void SetAnswers(ConsoleAnswers answers, const std::atomic<std::uint32_t>* stop);
    // The owner application's list position; nullopt (cancelled) without a usable --owner.
    std::optional<int> AskOwner(const AppDirectory& dir);
    // The super password from the file or a prompt without echo; nullopt when cancelled.
    std::optional<std::string> AskPassword();

    // Read once the job's worker has returned.
    std::string Status() const;
    std::vector<std::string> ListLines() const;
    int ListSelection() const;

  private:
    void EndLine();  // finishes a line drawn in place

    std::ostream& err_;
    bool tty_;
    mutable std::mutex mutex_;
    std::string status_;
    int progress_ = -1;
    bool lineOpen_ = false;
    std::vector<std::string> lines_;
    int selected_ = -1;
    ConsoleAnswers answers_;
    const std::atomic<std::uint32_t>* stop_ = nullptr;
};

}  // namespace dorvanes::cli
