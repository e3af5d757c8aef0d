// Brings an opened US-144MKII into streaming state for one rate.
#pragma once

#include <libusb.h>

#include "stream/stream_types.h"

// 0 when configured, -1 at the first failing step (after its message).
int perform_initialization_sequence(libusb_device_handle* handle, const rate_config* config);
