// A base station's answer from any bytes: the frame as the line delivers it (noise, any length
// bytes, a cut-short body), and whatever data it carries as the dialog would show it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/base_frame.h"
#include "base/base_params.h"
#include "common/clock.h"
#include "common/job_context.h"
#include "common/job_host.h"
#include "link/terminal_link.h"
#include "link/transport.h"

using namespace dorvanes;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

class QuietHost final : public JobHost {
  public:
    void SetStatus(const std::string&) override {}
    void SetProgress(int) override {}
    void ShowMessage(const std::string&, const std::string&, MessageIcon) override {}
    void DisableControls() override {}
    void EnableControls() override {}
};

// The input, all of it waiting on the line; an empty line lets the clock run out.
class InputLine final : public Transport {
  public:
    InputLine(VirtualClock& clock, std::span<const std::uint8_t> bytes)
        : clock_(clock), bytes_(bytes) {}

    int Open(const std::string&, std::uint32_t) override { return 0; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    bool Write(std::span<const std::uint8_t>, std::uint32_t) override { return true; }
    int Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) override {
        const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
        if (n == 0) {
            clock_.Advance(std::max<std::uint32_t>(waitMs, 1));
            return 0;
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        return static_cast<int>(n);
    }
    void Purge(std::uint32_t) override {}
    int LastError() const override { return 0; }

  private:
    VirtualClock& clock_;
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    // The data alone: a choice that is shown is one a write can carry, and reads back as shown
    // (a Nac rate no "Setup:" entry has goes out as 57600).
    if (const auto choice = ApplyBaseParameters(input)) {
        const auto write = BuildBaseWrite(*choice);
        Check(write.has_value());
        std::vector<std::uint8_t> answer = *write;
        answer[0] = choice->usage == BaseUsage::Default ? 0x00 : 0x01;
        BaseChoice expected = *choice;
        if (expected.usage == BaseUsage::Nac && expected.setup == kNoEntry) expected.setup = 2;
        Check(ApplyBaseParameters(answer) == expected);
    }

    // The bytes as the line delivers them.
    VirtualClock clock;
    QuietHost host;
    JobContext context(host, clock);
    PortTable ports;
    ports.Override(1, "/fuzz");
    TerminalLink link(clock, context.stopRequested, ports,
                      std::make_unique<InputLine>(clock, input));
    Check(link.LinkOpen("COM1", 9600) == 1);
    std::vector<std::uint8_t> got;
    const ResultCode code = ReceiveBaseFrame(link, context, got);
    Check(code == 0 || code == 255);
    Check(got.size() <= kBaseMaxAnswer);
    if (code == 0) {
        // What was taken is bytes the input holds, after an STX.
        Check(size >= got.size() + kBaseFrameOverhead);
        Check(std::search(input.begin(), input.end(), got.begin(), got.end()) != input.end());
    } else {
        Check(got.empty());
    }
    return 0;
}
