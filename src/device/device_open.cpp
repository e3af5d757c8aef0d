#include "device/device_open.h"

#include <cstdio>

namespace {

struct open_hint {
    int error;
    const char* text;
};

constexpr open_hint kOpenHints[] = {
    {LIBUSB_ERROR_ACCESS,
     "Hint: this user may not use the device. Install the udev rule 70-brindlecast.rules "
     "(see brindlecast(1)), then unplug and replug the interface, or run as root.\n"},
    {LIBUSB_ERROR_BUSY, "Hint: another program is using the device; stop it and try again.\n"},
    {LIBUSB_ERROR_NO_DEVICE, "Hint: the device went away while it was being opened; check the cable.\n"},
};

constexpr const char* kGeneralHint =
    "Hint: check that no other program is using the device and that the udev rule "
    "70-brindlecast.rules is installed (see brindlecast(1)); then unplug and replug the interface.\n";

bool has_ids(libusb_device* device, uint16_t vendor_id, uint16_t product_id) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) return false;
    return descriptor.idVendor == vendor_id && descriptor.idProduct == product_id;
}

}  // namespace

const char* open_failure_hint(int libusb_error) {
    for (const open_hint& hint : kOpenHints)
        if (hint.error == libusb_error) return hint.text;
    return kGeneralHint;
}

libusb_device_handle* open_device_by_ids(uint16_t vendor_id, uint16_t product_id) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0) {
        std::fprintf(stderr, "Could not list USB devices: %s\n", libusb_error_name(static_cast<int>(count)));
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    int open_error = 0;  // of the first matching device that refused, 0 while none did
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        if (!has_ids(devices[i], vendor_id, product_id)) continue;
        const int result = libusb_open(devices[i], &handle);
        if (result < 0) {
            handle = nullptr;
            if (open_error == 0) open_error = result;
        }
    }
    libusb_free_device_list(devices, 1);
    if (handle != nullptr) return handle;
    if (open_error == 0) {
        std::fprintf(stderr, "Device not found\n");
    } else {
        std::fprintf(stderr, "Device found but could not be opened: %s\n", libusb_error_name(open_error));
        std::fputs(open_failure_hint(open_error), stderr);
    }
    return nullptr;
}
