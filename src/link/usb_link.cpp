/*
 * Implements the terminal's bulk pipes over libusb. The first pipe opened makes a quiet libusb
 * context, walks the device list for a listed VID:PID, opens the first such device that works and
 * claims its first interface with bulk OUT and IN endpoints, detaching a bound kernel driver.
 * Write and Read each run one synchronous bulk transfer on the claimed endpoints. The two pipe
 * flags share one handle: closing the last open pipe releases the interface, reattaches the driver
 * and closes the handle, while the context lives until destruction. EnumerateUsbTerminals uses a
 * context of its own and only tries an open on each listed device to report whether it would
 * succeed.
 */
#include "link/usb_link.h"

#include <libusb.h>

#include <algorithm>
#include <climits>

namespace dorvanes {

// Statuses libusb returns pass unchanged into UsbTransfer and the link's events, so the kUsb
// constants must be libusb's own numbers for comparisons against them to hold.
static_assert(kUsbOk == LIBUSB_SUCCESS && kUsbErrorIo == LIBUSB_ERROR_IO &&
              kUsbErrorAccess == LIBUSB_ERROR_ACCESS &&
              kUsbErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
              kUsbErrorNotFound == LIBUSB_ERROR_NOT_FOUND && kUsbErrorBusy == LIBUSB_ERROR_BUSY &&
              kUsbErrorTimeout == LIBUSB_ERROR_TIMEOUT);

namespace {

// A reference to either list is returned, so no copy is made per device checked.
const std::vector<UsbId>& IdsOrEmbedded(const std::vector<UsbId>& ids) {
    return ids.empty() ? EmbeddedUsbIds() : ids;
}

bool Listed(const std::vector<UsbId>& ids, const libusb_device_descriptor& d) {
    return std::find(ids.begin(), ids.end(), UsbId{d.idVendor, d.idProduct}) != ids.end();
}

// A context of our own, quiet: libusb's messages would go to stderr past the job host.
libusb_context* NewContext() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return context;
}

struct BulkInterface {
    int number = -1;
    std::uint8_t out = 0;
    std::uint8_t in = 0;
};

// The first interface (its first setting) with a bulk OUT and a bulk IN endpoint.
BulkInterface FindBulkInterface(const libusb_config_descriptor& config) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& ifc = config.interface[i];
        if (ifc.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = ifc.altsetting[0];
        // Endpoints are gathered afresh for each interface; one with bulk endpoints in only one
        // direction is passed over.
        BulkInterface found{alt.bInterfaceNumber, 0, 0};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            // The direction bit of the endpoint address picks the slot, and only the first bulk
            // endpoint in each direction is kept.
            std::uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? found.in : found.out;
            if (slot == 0) slot = ep.bEndpointAddress;
        }
        if (found.in != 0 && found.out != 0) return found;
    }
    // Number -1 tells Claim that no interface qualified.
    return {};
}

}  // namespace

UsbLink::UsbLink(std::vector<UsbId> ids) : ids_(std::move(ids)) {}

UsbLink::~UsbLink() {
    if (handle_ != nullptr) Release();
    if (context_ != nullptr) libusb_exit(context_);
}

int UsbLink::OpenPipe(UsbPipe pipe) {
    // The second pipe opened reuses the handle the first one attached, and a flag is set only
    // after a successful attach.
    if (handle_ == nullptr) {
        const int status = Attach();
        if (status != kUsbOk) return status;
    }
    (pipe == UsbPipe::Write ? writeOpen_ : readOpen_) = true;
    return kUsbOk;
}

bool UsbLink::ClosePipe(UsbPipe pipe) {
    (pipe == UsbPipe::Write ? writeOpen_ : readOpen_) = false;
    // Closing a pipe that was already closed, or while the other is still open, returns true
    // without touching the handle.
    if (writeOpen_ || readOpen_ || handle_ == nullptr) return true;
    return Release();
}

bool UsbLink::IsPipeOpen(UsbPipe pipe) const {
    return pipe == UsbPipe::Write ? writeOpen_ : readOpen_;
}

UsbTransfer UsbLink::Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) {
    if (!writeOpen_ || handle_ == nullptr) return {LIBUSB_ERROR_NOT_FOUND, 0};
    // libusb takes the length as an int, so a larger span is refused rather than truncated.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return {LIBUSB_ERROR_INVALID_PARAM, 0};
    int moved = 0;
    // libusb's buffer is not const, but an OUT transfer only reads it.
    const int status =
        libusb_bulk_transfer(handle_, endpointOut_, const_cast<unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), &moved, timeoutMs);
    // A transfer that timed out may still have moved bytes, so the count is returned alongside any
    // status.
    return {status, static_cast<std::size_t>(std::max(moved, 0))};
}

UsbTransfer UsbLink::Read(std::span<std::uint8_t> buf, std::uint32_t waitMs) {
    if (!readOpen_ || handle_ == nullptr) return {LIBUSB_ERROR_NOT_FOUND, 0};
    int moved = 0;
    // A timeout of 0 would wait for ever.
    const int status =
        libusb_bulk_transfer(handle_, endpointIn_, buf.data(),
                             static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)), &moved,
                             std::max<std::uint32_t>(waitMs, 1));
    return {status, static_cast<std::size_t>(std::max(moved, 0))};
}

int UsbLink::Attach() {
    // A failed context creation is not remembered, so the next OpenPipe tries libusb_init again.
    if (context_ == nullptr) context_ = NewContext();
    if (context_ == nullptr) return LIBUSB_ERROR_NOT_FOUND;  // no USB on this machine at all

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return LIBUSB_ERROR_NOT_FOUND;
    // The status of the last device tried is returned: for example a listed device that refuses
    // with ACCESS and no other listed device gives ACCESS, while NOT_FOUND remains when no listed
    // device is seen.
    int status = LIBUSB_ERROR_NOT_FOUND;
    // The loop ends at the first device claimed; later listed devices are not opened.
    for (ssize_t i = 0; i < count && handle_ == nullptr; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS ||
            !Listed(IdsOrEmbedded(ids_), d)) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        status = libusb_open(list[i], &handle);
        if (status != LIBUSB_SUCCESS) continue;
        status = Claim(list[i], handle);
        if (status != LIBUSB_SUCCESS) {
            libusb_close(handle);
            continue;
        }
        handle_ = handle;
        where_ = "bus " + std::to_string(libusb_get_bus_number(list[i])) + " device " +
                 std::to_string(libusb_get_device_address(list[i])) + ", " +
                 FormatUsbId({d.idVendor, d.idProduct});
    }
    libusb_free_device_list(list, 1);
    return status;
}

int UsbLink::Claim(libusb_device* device, libusb_device_handle* handle) {
    libusb_config_descriptor* config = nullptr;
    int status = libusb_get_active_config_descriptor(device, &config);
    if (status != LIBUSB_SUCCESS) return status;
    const BulkInterface bulk = FindBulkInterface(*config);
    libusb_free_config_descriptor(config);
    // A device without a bulk OUT and IN pair counts as not found, and Attach closes its handle.
    if (bulk.number < 0) return LIBUSB_ERROR_NOT_FOUND;

    // Only a driver that is really bound is detached, and only that one is attached again.
    bool detached = false;
    // Only a return of 1 means a driver is bound; 0 or an error skips the detach.
    if (libusb_kernel_driver_active(handle, bulk.number) == 1) {
        status = libusb_detach_kernel_driver(handle, bulk.number);
        if (status != LIBUSB_SUCCESS) return status;
        detached = true;
    }
    status = libusb_claim_interface(handle, bulk.number);
    if (status != LIBUSB_SUCCESS) {
        // Reattaching after a failed claim leaves the device as it was found.
        if (detached) libusb_attach_kernel_driver(handle, bulk.number);
        return status;
    }
    interface_ = bulk.number;
    endpointOut_ = bulk.out;
    endpointIn_ = bulk.in;
    detached_ = detached;
    return LIBUSB_SUCCESS;
}

bool UsbLink::Release() {
    // The release result is kept before reattaching and closing, which run regardless.
    const int released = libusb_release_interface(handle_, interface_);
    if (detached_) libusb_attach_kernel_driver(handle_, interface_);
    // Closing the handle gives the interface back whatever the release said.
    libusb_close(handle_);
    handle_ = nullptr;
    detached_ = false;
    interface_ = -1;
    where_.clear();
    // NO_DEVICE counts as a successful close, since an unplugged terminal has nothing left to
    // release.
    return released == LIBUSB_SUCCESS || released == LIBUSB_ERROR_NO_DEVICE;
}

std::vector<UsbTerminal> EnumerateUsbTerminals(const std::vector<UsbId>& ids) {
    std::vector<UsbTerminal> found;
    libusb_context* context = NewContext();
    if (context == nullptr) return found;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS ||
            !Listed(IdsOrEmbedded(ids), d)) {
            continue;
        }
        UsbTerminal t{libusb_get_bus_number(list[i]),
                      libusb_get_device_address(list[i]),
                      {d.idVendor, d.idProduct},
                      kUsbOk};
        libusb_device_handle* handle = nullptr;
        // The handle is closed at once; the open only records whether this user could use the
        // device.
        t.openStatus = libusb_open(list[i], &handle);
        if (handle != nullptr) libusb_close(handle);
        found.push_back(t);
    }
    // The list is freed only when the device-list call succeeded, since a negative count comes
    // with no list.
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

std::string UsbStatusName(int status) {
    return libusb_error_name(status);
}

}  // namespace dorvanes
