#include "device/device_wait.h"

#include <time.h>

#include "stream/stream_types.h"

namespace {

constexpr long kPollIntervalNs = 250000000;  // without hotplug a replug is noticed within a quarter of a second
// Each event pass ends within this, so a stop request is seen at once.
constexpr long kEventSliceUs = 100000;

bool has_ids(libusb_device* device, uint16_t vendor_id, uint16_t product_id) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) return false;
    return descriptor.idVendor == vendor_id && descriptor.idProduct == product_id;
}

// Runs inside libusb's event handling: note the change, nothing more.
int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* user_data) {
    static_cast<device_watch*>(user_data)->changed.store(true);
    return 0;  // stay registered
}

void pause_ns(long ns) {
    struct timespec pause = {0, ns};
    nanosleep(&pause, nullptr);  // a signal cuts it short
}

// Passes USB events until the callback notes a change or a stop is requested.
void wait_for_change(device_watch& watch) {
    while (!watch.changed.load() && !stop_requested.load()) {
        struct timeval slice = {0, kEventSliceUs};
        const int result = libusb_handle_events_timeout_completed(nullptr, &slice, nullptr);
        // An interrupted pass is a signal; any other failure must not spin.
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) pause_ns(kEventSliceUs * 1000);
    }
}

}  // namespace

void start_device_watch(device_watch& watch, uint16_t vendor_id, uint16_t product_id) {
    watch.vendor_id = vendor_id;
    watch.product_id = product_id;
    watch.registered = false;
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return;
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    watch.registered =
        libusb_hotplug_register_callback(nullptr, events, 0, vendor_id, product_id, LIBUSB_HOTPLUG_MATCH_ANY,
                                         on_hotplug, &watch, &watch.handle) == LIBUSB_SUCCESS;
}

void stop_device_watch(device_watch& watch) {
    if (watch.registered) libusb_hotplug_deregister_callback(nullptr, watch.handle);
    watch.registered = false;
}

bool device_listed(uint16_t vendor_id, uint16_t product_id) {
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0) return false;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) found = has_ids(devices[i], vendor_id, product_id);
    libusb_free_device_list(devices, 1);
    return found;
}

bool wait_for_device(device_watch& watch, bool present) {
    while (!stop_requested.load()) {
        // Cleared before the look, so a change after it wakes the wait.
        watch.changed.store(false);
        if (device_listed(watch.vendor_id, watch.product_id) == present) return true;
        if (watch.registered)
            wait_for_change(watch);
        else
            pause_ns(kPollIntervalNs);
    }
    return false;
}

bool pause_unless_stopped(int ms) {
    for (int waited = 0; waited < ms && !stop_requested.load(); waited += kEventSliceUs / 1000)
        pause_ns(kEventSliceUs * 1000);
    return !stop_requested.load();
}

int next_retry_seconds(int seconds) { return seconds >= kLongestRetrySeconds / 2 ? kLongestRetrySeconds : seconds * 2; }
