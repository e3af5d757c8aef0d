// Waiting for the interface to be plugged in or pulled out, by listing the
// bus's devices a few times a second (the program's libusb context follows
// the bus as devices come and go). A stop request ends the wait.
#pragma once

#include <cstdint>

// Whether a device with these IDs is on the bus. Says nothing.
bool device_listed(uint16_t vendor_id, uint16_t product_id);

// Returns true once the device's presence is `present`, false when a stop
// request came first.
bool wait_for_device(uint16_t vendor_id, uint16_t product_id, bool present);
