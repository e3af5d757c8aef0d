/*
 * Polls the USB bus for one device by its IDs. Each look takes a fresh device list, and the wait
 * sleeps between looks until the presence matches or a stop is requested. A failed listing or
 * descriptor read counts as not found.
 */
#include "device_wait.h"

#include <libusb.h>
#include <time.h>

#include "stream_types.h"

namespace {

constexpr long kPollIntervalNs = 250000000;  // a replug is noticed within a quarter of a second

bool has_ids(libusb_device* device, uint16_t vendor_id, uint16_t product_id) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) return false;
    return descriptor.idVendor == vendor_id && descriptor.idProduct == product_id;
}

}  // namespace

bool device_listed(uint16_t vendor_id, uint16_t product_id) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0) return false;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) found = has_ids(devices[i], vendor_id, product_id);
    // The 1 also drops the list's reference on each device, so the descriptors have to be read
    // before this call.
    libusb_free_device_list(devices, 1);
    return found;
}

bool wait_for_device(uint16_t vendor_id, uint16_t product_id, bool present) {
    while (!stop_requested.load()) {
        if (device_listed(vendor_id, product_id) == present) return true;
        struct timespec pause = {0, kPollIntervalNs};
        nanosleep(&pause, nullptr);  // a signal cuts it short
    }
    return false;
}
