// A job host for benchmarks: nothing is shown but messages, which go to stderr.
#pragma once

#include <cstdio>
#include <string>

#include "common/job_host.h"

namespace dorvanes::bench {

class QuietHost final : public JobHost {
  public:
    void SetStatus(const std::string&) override {}
    void SetProgress(int) override {}
    void ShowMessage(const std::string& caption, const std::string& text, MessageIcon) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    void DisableControls() override {}
    void EnableControls() override {}
};

}  // namespace dorvanes::bench
