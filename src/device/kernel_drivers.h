// The interfaces' kernel drivers: taken away for a run, given back after it.
#pragma once

#include <libusb.h>

// Takes each of the first count interfaces from its kernel driver. A mark in
// detached is set before each attempt, so an interface whose detach fails
// is still offered back. False after the first refusal (with its message).
bool detach_kernel_drivers(libusb_device_handle* handle, bool* detached, int count);

// Offers back to the kernel every interface this run detached and every one
// that has no driver bound now, so that a driver a killed run took away
// comes back with the next run. The interfaces are released first. An
// interface the kernel has no driver for (LIBUSB_ERROR_NOT_FOUND), a device
// that is gone and a driver that is bound after all are no failure; any
// other refusal that leaves an interface without its driver is reported.
void offer_back_kernel_drivers(libusb_device_handle* handle, const bool* detached, int count);
