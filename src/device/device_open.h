// Finding and opening the interface by its USB IDs, telling apart a device
// that is absent from one that is present but cannot be opened.
#pragma once

#include <libusb.h>

#include <cstdint>

// Opens the first device on the default context with these IDs. On failure
// returns nullptr after a message on standard error: "Device not found: ..."
// naming the device, with a hint (--wait, the simulated device), when there
// is no such device; when there is one but it cannot be opened,
// libusb's name for the error and a hint line on what to do about it.
libusb_device_handle* open_device_by_ids(uint16_t vendor_id, uint16_t product_id);

// The hint printed after an open refused with this libusb error.
const char* open_failure_hint(int libusb_error);
