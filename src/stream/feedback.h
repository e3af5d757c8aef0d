// Completion of a feedback transfer from endpoint 0x81: the device's rate
// feedback turned into per-packet frame counts, sync and warm-up tracking.
#pragma once

#include <libusb.h>
#include <sys/time.h>

// Milliseconds from start to end (negative when end is earlier).
double timeval_diff_ms(const struct timeval& start, const struct timeval& end);

void LIBUSB_CALL feedback_callback(struct libusb_transfer* transfer);
