#include "jobs/link_messages.h"

#include <cerrno>

namespace dorvanes {

namespace {

constexpr char kProgramTitle[] = "Dorvanes";

std::string OpenFailedText(const std::string& port) {
    return "Open serial port[" + port + "] failed !";
}

}  // namespace

void OperatorLinkEvents::OpenFailed(const std::string& portName, int error) {
    host_.ShowMessage("Remarks",
                      error == ENOENT ? "Machine does not install\"" + portName +
                                            "\".  Please select other communication port!"
                                      : OpenFailedText(portName),
                      MessageIcon::Warning);
}

void OperatorLinkEvents::ConnectFailed(const std::string& portName) {
    host_.SetStatus(OpenFailedText(portName));
}

void OperatorLinkEvents::UsbOpenFailed() {
    host_.ShowMessage("ERROR", "Can't open USB device", MessageIcon::None);
}

void OperatorLinkEvents::SendFailed() {
    host_.ShowMessage(kProgramTitle, "Send data failed !", MessageIcon::None);
}

void OperatorLinkEvents::ReceiveFailed(int error) {
    // A tty has no separate line-error word to report; the second number stays 0.
    host_.ShowMessage("ERROR",
                      "Failed to receive data[Error Code=" + std::to_string(error) + ":0]!",
                      MessageIcon::None);
}

bool UsbAppliesTo(JobTab tab, bool useUsb) {
    return useUsb && tab == JobTab::Application;
}

}  // namespace dorvanes
