/*
 * Turns each link failure into what the host shows. A port that will not open gets a warning box,
 * a failed connect goes to the status line, and USB and transfer errors get plain message boxes. A
 * USB device this user lacks permission to open also gets a note in the log.
 */
#include "jobs/link_messages.h"

#include <cerrno>

namespace dorvanes {

namespace {

constexpr char kProgramTitle[] = "Dorvanes";

std::string OpenFailedText(const std::string& port) {
    return "Open serial port[" + port + "] failed !";
}

}  // namespace

// ENOENT means no such port exists on the machine, so the operator is asked to pick another; any
// other error gets the generic open-failed text.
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

// The permission note comes before, not instead of, the same box every other USB open status gets.
void OperatorLinkEvents::UsbOpenFailed(int status) {
    if (status == kUsbErrorAccess) {
        host_.Note(
            "USB: the terminal is attached, but this user may not open its USB device "
            "(permission denied). Install the udev rule of docs/HARDWARE.md "
            "(/etc/udev/rules.d/70-dorvanes.rules), then unplug and plug in the terminal.");
    }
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

void OperatorLinkEvents::UsbReceiveFailed(int status, std::size_t received) {
    // A pipe has no line-error word: the numbers are libusb's status and the bytes the failed
    // read brought.
    host_.ShowMessage("ERROR",
                      "Failed to receive data[Error Code=" + std::to_string(status) + ":" +
                          std::to_string(received) + "]!",
                      MessageIcon::None);
}

// Both must hold: useUsb on the Driver tab still gives false.
bool UsbAppliesTo(JobTab tab, bool useUsb) {
    return useUsb && tab == JobTab::Application;
}

}  // namespace dorvanes
