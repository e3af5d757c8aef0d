// Completion of a playback transfer to endpoint 0x02: refilled from the pipe
// at the sizes the ring gives, or with silence while the stream is cold.
#pragma once

#include <libusb.h>

void LIBUSB_CALL iso_playback_callback(struct libusb_transfer* transfer);
