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
// The terminal may appear on the bus a moment after the job starts: each pipe opening searches
// this often, this far apart.
constexpr int kUsbSearches = 32;
constexpr std::uint32_t kUsbSearchGapMs = 1;
constexpr int kUsbCloseTries = 3;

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
    trace_ = nullptr;  // the trace may already be gone
    UsbClose();
}

void TerminalLink::SetUsbPipes(std::unique_ptr<UsbPipes> usb) {
    UsbClose();
    usb_ = std::move(usb);
}

Transport* TerminalLink::Active() {
    return usbActive_ ? nullptr : serial_.get();
}

bool TerminalLink::IsOpen() const {
    if (usbActive_) {
        return usb_ && usb_->IsPipeOpen(UsbPipe::Write) && usb_->IsPipeOpen(UsbPipe::Read);
    }
    return serial_->IsOpen();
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
        result = UsbOpenPipes();
        // Active even when the pipes did not open, so the end step's close releases what did.
        usbActive_ = true;
        failed_ = false;
    } else {
        result = LinkOpen(portName, baud, byteSize, parity, stopBits);
    }
    if (result == 0 && !usbActive_ && events_) events_->ConnectFailed(portName);
    return result;
}

int TerminalLink::LinkSend(std::span<const std::uint8_t> bytes) {
    if (usbActive_) return UsbWrite(bytes);
    Transport* t = Active();
    if (t == nullptr) return 0;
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
    // Over USB the timeout is the budget of empty pipe reads.
    if (usbActive_) return UsbRead(buf, timeoutMs);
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
    if (usbActive_) UsbClose();
    clock_.SleepMs(kCloseSettleMs);
}

int TerminalLink::UsbOpenPipes() {
    int status = kUsbErrorNotFound;
    for (const UsbPipe pipe : {UsbPipe::Write, UsbPipe::Read}) {
        status = kUsbErrorNotFound;
        for (int search = 0; usb_ && search < kUsbSearches; ++search) {
            status = usb_->OpenPipe(pipe);
            if (status == kUsbOk) break;
            clock_.SleepMs(kUsbSearchGapMs);
        }
        if (status != kUsbOk) {
            // A write pipe that did open stays open until the end step's close.
            if (trace_) trace_->Note("open USB failed, status " + std::to_string(status));
            if (events_) events_->UsbOpenFailed(status);
            return 0;
        }
    }
    stage_.Empty();
    if (trace_) trace_->Note("open USB " + usb_->Where());
    return 1;
}

int TerminalLink::UsbWrite(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 1;
    if (!usb_ || !usb_->IsPipeOpen(UsbPipe::Write)) return 0;
    // Bounded like a serial write, so a terminal that never takes the bytes ends as a failed
    // send rather than a wait without end.
    const UsbTransfer t = usb_->Write(bytes, WriteTimeout(bytes.size()));
    if (t.status != kUsbOk || t.count != bytes.size()) {
        if (trace_) {
            trace_->Note("USB write failed, status " + std::to_string(t.status) + ", " +
                         std::to_string(t.count) + " of " + std::to_string(bytes.size()) +
                         " bytes");
        }
        UsbClosePipe(UsbPipe::Write);
        return 0;
    }
    if (trace_) trace_->Sent(bytes);
    return 1;
}

std::uint32_t TerminalLink::UsbRead(std::span<std::uint8_t> buf, std::uint32_t emptyReadBudget) {
    if (buf.empty() || !usb_ || !usb_->IsPipeOpen(UsbPipe::Read)) return 0;
    const UsbStage::Result r =
        stage_.Read(*usb_, buf, emptyReadBudget, [this] { return StopRequested(); });
    switch (r.outcome) {
        case UsbStage::Outcome::Delivered:
            if (trace_) trace_->Received(buf);
            return static_cast<std::uint32_t>(buf.size());
        case UsbStage::Outcome::Failed:
            if (trace_) {
                trace_->Note("USB read failed, status " + std::to_string(r.failure.status) + ", " +
                             std::to_string(r.failure.count) + " bytes");
            }
            if (events_) events_->UsbReceiveFailed(r.failure.status, r.failure.count);
            // Closed, so later receives end at once instead of failing again and again.
            UsbClosePipe(UsbPipe::Read);
            return 0;
        case UsbStage::Outcome::NoData:
        case UsbStage::Outcome::Stopped:
            break;
    }
    return 0;
}

void TerminalLink::UsbClosePipe(UsbPipe pipe) {
    if (!usb_ || !usb_->IsPipeOpen(pipe)) return;
    for (int attempt = 0; attempt < kUsbCloseTries; ++attempt) {
        if (usb_->ClosePipe(pipe)) break;
    }
}

void TerminalLink::UsbClose() {
    if (!usb_) return;
    const bool wasOpen = usb_->IsPipeOpen(UsbPipe::Write) || usb_->IsPipeOpen(UsbPipe::Read);
    UsbClosePipe(UsbPipe::Write);
    UsbClosePipe(UsbPipe::Read);
    if (wasOpen && trace_) trace_->Note("close USB");
}

}  // namespace dorvanes
