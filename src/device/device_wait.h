// Waiting for the interface to be plugged in or pulled out. Where libusb
// reports hotplug support, a callback registered for the interface's IDs
// notes every arrival and departure and the wait passes USB events in short
// slices until one comes; elsewhere it lists the bus's devices a few times a
// second (the program's libusb context follows the bus either way). The
// callback only sets a flag: the waiting thread looks at the bus itself. A
// stop request ends the wait within one slice.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

struct device_watch {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool registered = false;  // hotplug events come; otherwise the waits poll
    libusb_hotplug_callback_handle handle = 0;
    std::atomic<bool> changed{false};  // set by the callback: the device arrived or left
};

// Registers for the arrivals and departures of a device with these IDs when
// libusb can report them. Says nothing; a refusal leaves the waits polling.
void start_device_watch(device_watch& watch, uint16_t vendor_id, uint16_t product_id);

// Deregisters the callback (before libusb_exit).
void stop_device_watch(device_watch& watch);

// Whether a device with these IDs is on the bus. Says nothing.
bool device_listed(uint16_t vendor_id, uint16_t product_id);

// Returns true once the device's presence is `present`, false when a stop
// request came first.
bool wait_for_device(device_watch& watch, bool present);

// Waits ms milliseconds, or until a stop request; false when one came.
bool pause_unless_stopped(int ms);

// The pause before a run is tried again on an interface that stayed plugged
// in: the first, and the next after one of `seconds` (doubled, at most the
// longest).
inline constexpr int kFirstRetrySeconds = 1;
inline constexpr int kLongestRetrySeconds = 30;
int next_retry_seconds(int seconds);
