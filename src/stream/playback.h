// Completion of a playback transfer to endpoint 0x02: refilled from the pipe
// at the sizes the ring gives, or with silence while the stream is cold.
#pragma once

#include <cstdint>

#include <libusb.h>

#include "stream/stream_types.h"

void LIBUSB_CALL iso_playback_callback(struct libusb_transfer* transfer);

// The warm refill on its own (the caller holds the stream lock): one ring
// count per packet, all of the transfer's audio in one read of the pipe,
// widened in place; what the pipe could not give is silence. Sets every
// packet's length and the transfer's total length.
void fill_from_pipe(stream_state& state, libusb_transfer& transfer, int32_t nominal);
