/*
 * Finds a USB device by its IDs, opens it, and explains a failure on standard error. The open
 * walks libusb's device list and remembers the first refusal, which afterwards tells a device that
 * refused from one that is absent. A refusal gets the hint for its error code; absence gets advice
 * that depends on whether the simulated device's library is found near the running executable.
 */
#include "device/device_open.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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
    // A device whose descriptor cannot be read counts as no match, so it is never opened or
    // reported as refusing.
    if (libusb_get_device_descriptor(device, &descriptor) < 0) return false;
    return descriptor.idVendor == vendor_id && descriptor.idProduct == product_id;
}

// The simulated device as it lies beside this program: installed, in
// <prefix>/lib/brindlecast next to <prefix>/bin; in a build tree, in sim/.
// Its full path into path (PATH_MAX bytes), or false where neither is.
bool find_simulated_device(char* path) {
    char dir[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    if (n <= 0) return false;
    dir[n] = '\0';
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    // With the program at /usr/bin/brindlecast, dir is now /usr/bin, and the first candidate
    // resolves to /usr/lib/brindlecast/libbrindlecast_sim.so. realpath removes the ".." before the
    // path is shown to the user.
    for (const char* beside : {"/../lib/brindlecast/libbrindlecast_sim.so", "/sim/libbrindlecast_sim.so"}) {
        char candidate[PATH_MAX + 64];
        std::snprintf(candidate, sizeof candidate, "%s%s", dir, beside);
        if (access(candidate, R_OK) == 0 && realpath(candidate, path) != nullptr) return true;
    }
    return false;
}

// No device with the IDs: which device, and the two ways on from here.
void report_device_absent(uint16_t vendor_id, uint16_t product_id) {
    std::fprintf(stderr, "Device not found: no TASCAM US-144MKII (USB ID %04x:%04x) is attached.\n", vendor_id,
                 product_id);
    char simulated[PATH_MAX];
    if (find_simulated_device(simulated)) {
        std::fprintf(stderr,
                     "Hint: plug it in, or add --wait to wait for it. To try the program without it, give the same "
                     "command on the simulated device: LD_PRELOAD=%s brindlecast ...\n",
                     simulated);
    } else {
        std::fputs("Hint: plug it in, or add --wait to wait for it. To try the program without it, preload the "
                   "simulated device (libbrindlecast_sim.so; see brindlecast(1)).\n",
                   stderr);
    }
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
    // A refusal does not end the search, since a second device with the same IDs may still open.
    // If the first gives LIBUSB_ERROR_ACCESS and the second LIBUSB_ERROR_BUSY, ACCESS is reported.
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        if (!has_ids(devices[i], vendor_id, product_id)) continue;
        const int result = libusb_open(devices[i], &handle);
        if (result < 0) {
            handle = nullptr;
            if (open_error == 0) open_error = result;
        }
    }
    // Unreferences every listed device, so this must come after the loop; an opened handle keeps
    // its own reference and stays valid.
    libusb_free_device_list(devices, 1);
    if (handle != nullptr) return handle;
    // libusb's error codes are negative, so 0 can only mean that no matching device was tried.
    if (open_error == 0) {
        report_device_absent(vendor_id, product_id);
    } else {
        std::fprintf(stderr, "Device found but could not be opened: %s\n", libusb_error_name(open_error));
        std::fputs(open_failure_hint(open_error), stderr);
    }
    return nullptr;
}
