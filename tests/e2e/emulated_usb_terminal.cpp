/*
 * Emulates a USB terminal for end-to-end tests by answering, through umockdev, the usbdevfs ioctls
 * a client process makes on one device node, and bridging its bulk transfers to the
 * pseudo-terminal of a sim::Engine. Handle dispatches each request. OUT transfers are written to
 * the line at once and queued as finished. IN transfers wait until a Reap finds bytes to read.
 * Events, counters, the driver and unplugged flags, and both transfer queues are shared with the
 * read-only accessors under one mutex. The constructor opens the line before registering the
 * handler and adding the device. A client process reaches the emulation only with the variables
 * from ClientEnvironment.
 */
#include "emulated_usb_terminal.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace dorvanes::test {

namespace {

// It has to agree with the N:, BUSNUM, DEVNUM and DEVNAME lines in DeviceRecord.
constexpr char kDevNode[] = "/dev/bus/usb/001/002";
constexpr std::uint8_t kOut = 0x01;  // "PIPE01"
constexpr std::uint8_t kIn = 0x81;   // "PIPE00"
// This name is reported by GETDRIVER while driverBound is true.
constexpr char kBoundDriver[] = "dorvanes_test";

// What umockdev_ioctl_data_resolve hands out is ours to release.
struct DataRelease {
    void operator()(UMockdevIoctlData* d) const {
        if (d != nullptr) umockdev_ioctl_data_unref(d);
    }
};
using Data = std::unique_ptr<UMockdevIoctlData, DataRelease>;

Data Resolve(UMockdevIoctlData* parent, gsize offset, gsize size) {
    return Data(umockdev_ioctl_data_resolve(parent, offset, size, nullptr));
}

// Writes the low byte first, for example 0x1234 becomes "3412". Four hex digits plus the
// terminator fill text[5].
std::string Hex16Le(std::uint16_t v) {
    char text[5];
    std::snprintf(text, sizeof text, "%02x%02x", v & 0xFF, v >> 8);
    return text;
}

// The device and its one configuration: one vendor-specific interface with a bulk OUT and a
// bulk IN endpoint of 512 bytes, as usb-ids.txt's terminal has.
std::string Descriptors(UsbId id) {
    return "12010002000000"
           "40" +
           Hex16Le(id.vendor) + Hex16Le(id.product) +
           "0001"
           "000000"
           "01"
           "09022000010100"
           "80"
           "32"
           "09040000"
           "02"
           "ff0000"
           "00"
           "070501"
           "02"
           "0002"
           "00"
           "070581"
           "02"
           "0002"
           "00";
}

std::string DeviceRecord(UsbId id) {
    return "P: /devices/usb1/1-1\n"
           "N: bus/usb/001/002\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DRIVER=usb\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=002\n"
           "E: DEVNAME=/dev/bus/usb/001/002\n"
           "A: busnum=1\\n\n"
           "A: devnum=2\\n\n"
           "A: bConfigurationValue=1\\n\n"
           "A: speed=480\\n\n"
           "H: descriptors=" +
           Descriptors(id) + "\n";
}

// Any rate not listed falls back to B115200; for example, 4800 gives B115200.
speed_t SpeedCode(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        default:
            return B115200;
    }
}

}  // namespace

struct EmulatedUsbTerminal::Impl {
    sim::Engine& engine;
    EmulatedUsbOptions options;
    // It stays -1 when the open in the constructor fails, and then the destructor skips the close.
    int line = -1;  // the tool's end of the engine's pseudo-terminal
    // 0 until a rate has been applied. FollowTerminalRate compares against it so that an unchanged
    // rate skips the termios calls.
    std::uint32_t lineBaud = 0;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    // Empty means the constructor succeeded; Ok and Error report it.
    std::string error;

    // Mutable so the const accessors can lock it. It guards the fields declared after it.
    mutable std::mutex mutex;
    std::vector<std::string> events;
    // Counts bytes that were actually written to the line, not requested ones. unplugAfterBytes is
    // compared with this count.
    std::size_t fromTool = 0;
    std::size_t outTransfers = 0;
    std::size_t inTransfers = 0;
    bool driverBound = false;
    // Only ever set to true in this file. Once set, later requests other than reaping and
    // discarding fail with ENODEV.
    bool gone = false;
    // Submitted transfers: IN ones wait for the terminal's bytes; OUT ones and cancelled ones
    // are ready to be reaped.
    std::deque<UMockdevIoctlData*> waitingIn;
    std::deque<UMockdevIoctlData*> done;

    Impl(sim::Engine& e, EmulatedUsbOptions o) : engine(e), options(o) {}

    // Takes the lock itself, so code already holding the mutex, such as Driver, must push to
    // events directly: locking the non-recursive std::mutex twice would deadlock.
    void Note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // lineBaud is updated only after tcgetattr succeeds, so a failed attempt is retried on the
    // next OUT transfer. TCSADRAIN applies the new rate after queued output has gone out.
    void FollowTerminalRate() {
        const std::uint32_t baud = engine.TerminalBaud();
        if (baud == lineBaud) return;
        termios tio{};
        if (tcgetattr(line, &tio) != 0) return;
        cfsetspeed(&tio, SpeedCode(baud));
        tcsetattr(line, TCSADRAIN, &tio);
        lineBaud = baud;
    }

    gboolean Handle(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
};

namespace {

// self is the Impl registered in the constructor. Returning TRUE marks the ioctl as answered.
gboolean OnIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmulatedUsbTerminal::Impl*>(self)->Handle(client);
}

}  // namespace

gboolean EmulatedUsbTerminal::Impl::Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    {
        // Unplugged: what was in flight can still be reaped, as the kernel hands it back;
        // everything else fails as on a device that is gone.
        std::lock_guard lock(mutex);
        if (gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY &&
            request != USBDEVFS_DISCARDURB) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // The flags are written into the client's argument block before completing with 0.
            const Data caps = Resolve(arg, 0, sizeof(guint32));
            *reinterpret_cast<guint32*>(caps->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // Claiming and releasing only leave an event naming the interface number; both always
        // succeed.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            const Data ifc = Resolve(arg, 0, sizeof(guint32));
            const guint32 number = *reinterpret_cast<guint32*>(ifc->data);
            Note((request == USBDEVFS_CLAIMINTERFACE ? "claim " : "release ") +
                 std::to_string(number));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // Acknowledged with success and no effect.
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            Driver(client, arg);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            Submit(client, arg);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            Reap(client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            Discard(client, arg);
            return TRUE;
        // Any other request is recorded with its code so a test can see what a client asked for,
        // then fails with ENOTTY.
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "unserved ioctl 0x%lx", request);
            Note(text);
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }
}

// The kernel driver's side: which driver holds the interface, and detaching or attaching it.
void EmulatedUsbTerminal::Impl::Driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (umockdev_ioctl_client_get_request(client) == USBDEVFS_GETDRIVER) {
        const Data d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        auto* query = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::lock_guard lock(mutex);
        // With no driver bound, the query fails with ENODATA.
        if (!driverBound) {
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return;
        }
        std::snprintf(query->driver, sizeof query->driver, "%s", kBoundDriver);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    const Data d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
    const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
    const std::string ifc = std::to_string(command->ifno);
    std::lock_guard lock(mutex);
    // Only a detach while bound, or an attach while unbound, changes state. Asking twice for the
    // same one is refused with ENODATA and logged.
    if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && driverBound) {
        driverBound = false;
        events.push_back("detach " + ifc);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) && !driverBound) {
        driverBound = true;
        events.push_back("attach " + ifc);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        events.push_back("refused driver request " + ifc);
        umockdev_ioctl_client_complete(client, -1, ENODATA);
    }
}

void EmulatedUsbTerminal::Impl::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const Data urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The data buffer is resolved through the urb's buffer field. The length is clamped at 0, so a
    // negative buffer_length resolves zero bytes.
    const Data buffer = Resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                                static_cast<gsize>(std::max(urb->buffer_length, 0)));
    // Only bulk transfers on the two endpoints are served. A non-empty transfer whose buffer
    // cannot be resolved is refused too.
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != kOut && urb->endpoint != kIn) ||
        (urb->buffer_length > 0 && buffer == nullptr)) {
        Note("refused transfer to endpoint " + std::to_string(urb->endpoint));
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    std::unique_lock lock(mutex);
    if (urb->endpoint == kOut) {
        ++outTransfers;
        const auto n = static_cast<std::size_t>(urb->buffer_length);
        // The lock is released for the writes so the accessors are not held up while the line is
        // written.
        lock.unlock();
        FollowTerminalRate();
        std::size_t written = 0;
        // The line is non-blocking, so a full pseudo-terminal ends the loop. For example, if 300
        // of 512 bytes are accepted, the transfer finishes with actual_length 300 and status
        // -EPIPE.
        while (written < n) {
            const ssize_t w = ::write(line, buffer->data + written, n - written);
            if (w <= 0) break;
            written += static_cast<std::size_t>(w);
        }
        lock.lock();
        fromTool += written;
        urb->actual_length = static_cast<int>(written);
        urb->status = written == n ? 0 : -EPIPE;
        // urbData drops its own reference at the end of this scope. The extra reference keeps the
        // block alive in done until Reap hands it out.
        done.push_back(umockdev_ioctl_data_ref(urbData.get()));
        // 0 disables unplugging. With 100, two 64-byte OUT transfers reach 128, which sets gone,
        // yet the second still completes and can be reaped.
        if (options.unplugAfterBytes != 0 && fromTool >= options.unplugAfterBytes) gone = true;
    } else {
        ++inTransfers;
        // Nothing is read here; the IN transfer is filled by a later Reap.
        waitingIn.push_back(umockdev_ioctl_data_ref(urbData.get()));
    }
    // The submit itself always succeeds once accepted; its outcome reaches the client through
    // Reap.
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands back a finished transfer; an IN one finishes as soon as the terminal has said anything.
void EmulatedUsbTerminal::Impl::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Reaping order: finished OUT and discarded transfers first, then the oldest IN one. Both reap
    // requests are answered without waiting; EAGAIN means nothing is ready.
    std::unique_lock lock(mutex);
    UMockdevIoctlData* finished = nullptr;
    if (!done.empty()) {
        finished = done.front();
        done.pop_front();
    } else if (!waitingIn.empty() && gone) {
        finished = waitingIn.front();
        waitingIn.pop_front();
        auto* urb = reinterpret_cast<usbdevfs_urb*>(finished->data);
        urb->status = -ESHUTDOWN;
        urb->actual_length = 0;
    } else if (!waitingIn.empty()) {
        UMockdevIoctlData* urbData = waitingIn.front();
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // Only the oldest IN transfer is tried. A read that returns 0 or -1 leaves it queued.
        const ssize_t n =
            ::read(line, urb->buffer, static_cast<std::size_t>(std::max(urb->buffer_length, 0)));
        if (n > 0) {
            urb->actual_length = static_cast<int>(n);
            urb->status = 0;
            finished = urbData;
            waitingIn.pop_front();
        }
    }
    lock.unlock();
    if (finished == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    // The client's pointer argument is set to the finished urb's block, so the client gets back
    // its own transfer. The queue's reference is dropped once it has been handed out.
    const Data pointer = Resolve(arg, 0, sizeof(gpointer));
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, finished);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(finished);
}

// A transfer the client gave up on (its timeout): reaped next with -ENOENT and nothing moved.
void EmulatedUsbTerminal::Impl::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument holds the client address of the urb to cancel, which is matched against
    // client_addr. Only waiting IN transfers can match; anything else fails with EINVAL.
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);
    std::lock_guard lock(mutex);
    for (auto it = waitingIn.begin(); it != waitingIn.end(); ++it) {
        if ((*it)->client_addr != address) continue;
        auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        // The transfer moves to done with the queue's reference, so the next Reap returns it.
        done.push_back(*it);
        // The loop returns right after erase, so the invalidated iterator is never used again.
        waitingIn.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

EmulatedUsbTerminal::EmulatedUsbTerminal(sim::Engine& engine, EmulatedUsbOptions options)
    : impl_(std::make_unique<Impl>(engine, options)) {
    Impl& m = *impl_;
    m.driverBound = options.driverBound;
    // Non-blocking, so the reads in Reap and the writes in Submit return at once instead of
    // stalling an ioctl.
    m.line = ::open(engine.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m.line < 0) {
        m.error = engine.PortPath() + ": " + std::strerror(errno);
        return;
    }
    termios tio{};
    tcgetattr(m.line, &tio);
    // Raw mode passes the bytes through with no translation or echo.
    cfmakeraw(&tio);
    tcsetattr(m.line, TCSANOW, &tio);
    m.FollowTerminalRate();

    m.testbed = umockdev_testbed_new();
    m.handler = umockdev_ioctl_base_new();
    // Impl lives in a unique_ptr, so the address handed over as self stays valid for the object's
    // lifetime.
    g_signal_connect(m.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &m);
    GError* error = nullptr;
    // The handler first, so the device answers from the moment it appears.
    if (!umockdev_testbed_attach_ioctl(m.testbed, kDevNode, m.handler, &error) ||
        !umockdev_testbed_add_from_string(m.testbed, DeviceRecord(options.id).c_str(), &error)) {
        m.error = error != nullptr ? error->message : "umockdev refused the device";
        g_clear_error(&error);
    }
}

// The handler is detached before the testbed is released, then the references still held by both
// queues are dropped and the line is closed.
EmulatedUsbTerminal::~EmulatedUsbTerminal() {
    Impl& m = *impl_;
    if (m.testbed != nullptr) {
        umockdev_testbed_detach_ioctl(m.testbed, kDevNode, nullptr);
        g_object_unref(m.testbed);
    }
    if (m.handler != nullptr) g_object_unref(m.handler);
    for (auto* queue : {&m.waitingIn, &m.done}) {
        for (UMockdevIoctlData* d : *queue)
            umockdev_ioctl_data_unref(d);
    }
    if (m.line >= 0) ::close(m.line);
}

bool EmulatedUsbTerminal::Ok() const {
    return impl_->error.empty();
}

std::string EmulatedUsbTerminal::Error() const {
    return impl_->error;
}

std::vector<std::string> EmulatedUsbTerminal::ClientEnvironment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // An existing value is kept and extended with ':'. For example, "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    // The preload library comes first in the client; under ASan that must be allowed.
    asanOptions += "verify_asan_link_order=0";
    // The returned directory string is copied into env and then freed with g_free.
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::vector<std::string> env = {"LD_PRELOAD=libumockdev-preload.so.0",
                                    "ASAN_OPTIONS=" + asanOptions,
                                    std::string("UMOCKDEV_DIR=") + root};
    g_free(root);
    return env;
}

// Returns a copy taken under the lock, so a caller can read it while the emulation keeps running.
std::vector<std::string> EmulatedUsbTerminal::Events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

// This total only grows. Unplugging is triggered from it, so a test can tell how far the client
// got before the device went away.
std::size_t EmulatedUsbTerminal::BytesFromTool() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->fromTool;
}

// Counts accepted OUT submissions, including ones that ended with -EPIPE.
std::size_t EmulatedUsbTerminal::OutTransfers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outTransfers;
}

// Counts accepted IN submissions, whether they were later filled, discarded or failed on unplug.
std::size_t EmulatedUsbTerminal::InTransfers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->inTransfers;
}

}  // namespace dorvanes::test
