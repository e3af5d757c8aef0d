// Brings an opened US-144MKII into streaming state for one rate.
#pragma once

#include <libusb.h>

#include "stream/stream_types.h"

// A stop request (stop_requested) ends the sequence after the request in
// progress: nothing more is sent, and the result says so.
inline constexpr int kConfigurationStopped = 1;

// 0 when configured, -1 at the first failing step (after its message),
// kConfigurationStopped when a stop request came before the last step.
int perform_initialization_sequence(libusb_device_handle* handle, const rate_config* config);
