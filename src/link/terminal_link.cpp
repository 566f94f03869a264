#include "link/terminal_link.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "link/serial_link.h"
#include "link/wire_trace.h"

namespace dorvanes {

namespace {

constexpr std::uint32_t kPurgeAll = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;
constexpr std::uint32_t kWriteMsPerByte = 10;
constexpr std::uint32_t kWriteMsConstant = 5000;
// Longest single wait inside a receive, so a Stop is seen within this time.
constexpr std::uint32_t kReceiveSliceMs = 10;
constexpr std::uint32_t kCloseSettleMs = 10;

std::uint32_t WriteTimeout(std::size_t n) {
    const std::size_t ms = kWriteMsPerByte * n + kWriteMsConstant;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}

}  // namespace

TerminalLink::TerminalLink(Clock& clock, const std::atomic<std::uint32_t>& stop, PortTable ports,
                           std::unique_ptr<Transport> serial)
    : clock_(clock), stop_(stop), ports_(std::move(ports)), serial_(std::move(serial)) {
    if (!serial_) serial_ = std::make_unique<SerialLink>();
}

TerminalLink::~TerminalLink() {
    if (serial_ && serial_->IsOpen()) serial_->Close();
    if (usb_ && usb_->IsOpen()) usb_->Close();
}

void TerminalLink::SetUsbTransport(std::unique_ptr<Transport> usb) {
    if (usb_ && usb_->IsOpen()) usb_->Close();
    usb_ = std::move(usb);
}

Transport* TerminalLink::Active() {
    return usbActive_ ? usb_.get() : serial_.get();
}

bool TerminalLink::IsOpen() const {
    const Transport* t = usbActive_ ? usb_.get() : serial_.get();
    return t != nullptr && t->IsOpen();
}

int TerminalLink::LinkOpen(const std::string& portName, std::uint32_t baud,
                           std::uint8_t /*byteSize*/, std::uint8_t /*parity*/,
                           std::uint8_t /*stopBits*/) {
    // Every caller asks for 8N1, which is all the transports offer.
    LinkClose();

    const std::optional<std::string> device = ports_.Resolve(portName);
    const int error = device ? serial_->Open(*device, baud) : ENOENT;
    if (error != 0) {
        if (events_) events_->OpenFailed(portName, error);
        return 0;
    }
    usbActive_ = false;
    failed_ = false;
    // The driver's queue sizes have no counterpart on a tty; the port is raw 8N1 from Open.
    serial_->Purge(kPurgeAll);
    if (trace_) trace_->Note("open " + portName + " (" + *device + ") at " + std::to_string(baud));
    return 1;
}

int TerminalLink::LinkConnect(const std::string& portName, std::uint32_t baud, bool useUsb,
                              std::uint8_t byteSize, std::uint8_t parity, std::uint8_t stopBits) {
    usbActive_ = false;
    int result = 0;
    if (useUsb) {
        result = usb_ && usb_->Open(std::string(), baud) == 0 ? 1 : 0;
        if (result == 0 && events_) events_->UsbOpenFailed();
        // Active even when the pipes did not open, so the end step's close releases what did.
        usbActive_ = true;
        failed_ = false;
        if (result == 1 && trace_) trace_->Note("open USB");
    } else {
        result = LinkOpen(portName, baud, byteSize, parity, stopBits);
    }
    if (result == 0 && !usbActive_ && events_) events_->ConnectFailed(portName);
    return result;
}

int TerminalLink::LinkSend(std::span<const std::uint8_t> bytes) {
    Transport* t = Active();
    if (t == nullptr) return 0;
    if (usbActive_) {
        // The pipe takes the whole request in one write; a failure is silent.
        if (bytes.empty()) return 1;
        if (!t->Write(bytes, WriteTimeout(bytes.size()))) return 0;
        if (trace_) trace_->Sent(bytes);
        return 1;
    }
    if (bytes.empty()) return 1;

    // The first byte goes alone: a terminal that is not there fails it without a message.
    const auto first = bytes.first(1);
    if (!t->Write(first, WriteTimeout(1))) return 0;
    if (trace_) trace_->Sent(first);

    if (bytes.size() > 1) {
        const auto rest = bytes.subspan(1);
        if (!t->Write(rest, WriteTimeout(rest.size()))) {
            if (events_) events_->SendFailed();
            return 0;
        }
        if (trace_) trace_->Sent(rest);
    }
    return 1;
}

std::uint32_t TerminalLink::LinkReceive(std::span<std::uint8_t> buf, std::uint32_t timeoutMs) {
    if (StopRequested()) return 0;
    Transport* t = Active();
    // A link that is closed or already failed has nothing to give; waiting on it would only spin.
    if (t == nullptr || !t->IsOpen() || failed_) return 0;
    if (buf.empty()) return 0;

    Clock& clock = clock_;
    const std::uint64_t start = clock.NowMs();
    std::size_t received = 0;
    for (;;) {
        if (StopRequested()) return 0;
        const std::uint64_t elapsed = clock.NowMs() - start;
        const std::uint64_t left = elapsed < timeoutMs ? timeoutMs - elapsed : 0;
        const auto wait =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kReceiveSliceMs, left));

        const int n = t->Read(buf.subspan(received), wait);
        if (n < 0) {
            // A hang-up stays a failure; say so once, not on every later receive.
            failed_ = true;
            if (events_) events_->ReceiveFailed(t->LastError());
            if (trace_) trace_->Note("receive failed, error " + std::to_string(t->LastError()));
            return static_cast<std::uint32_t>(received);
        }
        if (n > 0) {
            // Never count more than was asked for, whatever the transport claims.
            const auto got = std::min(static_cast<std::size_t>(n), buf.size() - received);
            if (trace_) trace_->Received(buf.subspan(received, got));
            received += got;
            if (received >= buf.size()) return static_cast<std::uint32_t>(received);
            continue;
        }
        if (clock.NowMs() - start >= timeoutMs) return static_cast<std::uint32_t>(received);
    }
}

void TerminalLink::LinkPurge(std::uint32_t flags) {
    if (usbActive_) return;
    if (serial_->IsOpen()) serial_->Purge(flags);
}

void TerminalLink::LinkClose() {
    if (serial_->IsOpen()) {
        serial_->Close();
        if (trace_) trace_->Note("close");
    }
    // UsbActive keeps its value until the next connect; only the pipes are closed.
    if (usbActive_ && usb_ && usb_->IsOpen()) usb_->Close();
    clock_.SleepMs(kCloseSettleMs);
}

}  // namespace dorvanes
