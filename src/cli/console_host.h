// The job host of dorvanes-cli: status texts and progress on stderr as they change, message
// boxes as "caption: text", and the application list kept for the command's report.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/job_host.h"

namespace dorvanes::cli {

class ConsoleHost final : public JobHost {
  public:
    // `tty`: redraw the status and a progress bar in place instead of writing lines.
    ConsoleHost(std::ostream& err, bool tty);

    void SetStatus(const std::string& text) override;
    void SetProgress(int percent) override;
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override;
    void DisableControls() override {}
    void EnableControls() override {}
    void SetApplicationList(const std::vector<std::string>& lines, int selected) override;

    // Ends a line drawn in place, before the command writes its report.
    void Finish();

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
};

}  // namespace dorvanes::cli
