// The streaming stage of a run: the eight isochronous transfers that carry
// the stream, the monitor thread, the stale-data drain and the event loop;
// and the transfer steps of the shutdown (cancel, collect, free).
#pragma once

#include <libusb.h>
#include <pthread.h>

#include "stream_types.h"

struct transfer_slots {
    libusb_transfer* playback[kPlaybackTransfers] = {};
    libusb_transfer* feedback[kFeedbackTransfers] = {};
};

// Allocates, fills and submits the four playback then four feedback transfers.
// False when an allocation failed or a submission was refused (after its
// message); the transfers made so far stay in the slots for the shutdown.
bool start_transfers(libusb_device_handle* handle, stream_state& state, transfer_slots& slots);

// Starts the monitor thread; false (after its message) if it could not be started.
bool start_monitor(logger_args& args, pthread_t& thread);

// Throws away what the writer left in the pipe before the stream started and
// lets the monitor draw. Then passes USB events until is_running is clear.
void run_stream(stream_state& state, bool minimal_log);

// The one-line summary of a run that streamed, on standard output.
void print_run_summary(const stream_state& state);

// Cancels every transfer (playback first), then passes events until each one
// submitted has had its final completion, for at most collect_limit_ms.
// Returns true when none is left in flight.
bool cancel_and_collect_transfers(stream_state& state, transfer_slots& slots, int collect_limit_ms);

// Frees the transfers and their buffers (playback first). When some are still
// in flight they are all left allocated: freeing one under the USB stack
// would be worse than the leak.
void free_transfers(transfer_slots& slots, bool all_collected);
