// A JobHost that remembers everything a job asked of it. Calls may come from a worker thread;
// read the fields once that worker has been joined.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/job_host.h"

namespace dorvanes::test {

class RecordingHost final : public JobHost {
  public:
    struct Message {
        std::string caption;
        std::string text;
        MessageIcon icon;
    };

    void SetStatus(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            statuses.push_back(text);
        }
        if (onStatus) onStatus(text);
    }
    void SetProgress(int percent) override {
        std::lock_guard lock(mutex_);
        progress.push_back(percent);
    }
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override {
        std::lock_guard lock(mutex_);
        messages.push_back({caption, text, icon});
    }
    void DisableControls() override {
        std::lock_guard lock(mutex_);
        controls.push_back("disable");
    }
    void EnableControls() override {
        std::lock_guard lock(mutex_);
        controls.push_back("enable");
    }
    void Bell() override {
        std::lock_guard lock(mutex_);
        ++bells;
    }
    void Note(const std::string& text) override {
        std::lock_guard lock(mutex_);
        notes.push_back(text);
    }

    // The status line as the window would show it now.
    std::string Status() const { return statuses.empty() ? std::string() : statuses.back(); }

    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::vector<Message> messages;
    std::vector<std::string> controls;  // "disable" / "enable", in order
    int bells = 0;
    std::vector<std::string> notes;
    // Called with each status as it is set, on the caller's thread (set it before the job runs).
    std::function<void(const std::string&)> onStatus;

  private:
    std::mutex mutex_;
};

}  // namespace dorvanes::test
