#include "device/kernel_drivers.h"

#include <cstdio>

bool detach_kernel_drivers(libusb_device_handle* handle, bool* detached, int count) {
    for (int i = 0; i < count; ++i) {
        if (libusb_kernel_driver_active(handle, i) == 0) continue;
        detached[i] = true;  // offered back at shutdown even if the detach fails
        const int result = libusb_detach_kernel_driver(handle, i);
        if (result != 0) {
            std::fprintf(stderr, "Could not detach kernel driver for interface %d: %s\n", i,
                         libusb_error_name(result));
            return false;
        }
    }
    return true;
}

void offer_back_kernel_drivers(libusb_device_handle* handle, const bool* detached, int count) {
    for (int i = 0; i < count; ++i) {
        // Unmarked: offered only when the kernel says nothing is bound (a
        // failed query, a device that went away, is left alone).
        if (!detached[i] && libusb_kernel_driver_active(handle, i) != 0) continue;
        const int result = libusb_attach_kernel_driver(handle, i);
        if (result == 0 || result == LIBUSB_ERROR_NOT_FOUND || result == LIBUSB_ERROR_NO_DEVICE) continue;
        if (libusb_kernel_driver_active(handle, i) == 1) continue;
        std::fflush(stdout);
        std::fprintf(stderr, "Could not give interface %d back to its kernel driver: %s\n", i,
                     libusb_error_name(result));
    }
}
