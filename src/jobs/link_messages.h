// What the operator is shown when the link to the terminal fails, and which jobs may use USB.
#pragma once

#include <string>

#include "common/job_host.h"
#include "jobs/download_job.h"
#include "link/terminal_link.h"

namespace dorvanes {

// The link's failures as the window shows them: message boxes, the status line for a port that
// would not open, and a note for the log on what the operator can do about a USB terminal this
// user may not open.
class OperatorLinkEvents final : public LinkEvents {
  public:
    explicit OperatorLinkEvents(JobHost& host) : host_(host) {}

    void OpenFailed(const std::string& portName, int error) override;
    void ConnectFailed(const std::string& portName) override;
    void UsbOpenFailed(int status) override;
    void SendFailed() override;
    void ReceiveFailed(int error) override;
    void UsbReceiveFailed(int status, std::size_t received) override;

  private:
    JobHost& host_;
};

// Only the Application tab's jobs go over USB; every other job uses the serial port.
bool UsbAppliesTo(JobTab tab, bool useUsb);

}  // namespace dorvanes
