// The isochronous transfers that carry the stream: the playback transfers
// to the device (as the run's layout says: by default four of 40 packets)
// and four feedback transfers from it, made and submitted once at the start
// of streaming and resubmitted by their completion handlers (with a layout
// that widens, spare playback slots are made too and sent out as it
// widens); and the transfer steps of the shutdown (cancel, collect, free).
#pragma once

#include <libusb.h>

#include "stream/stream_types.h"

struct transfer_slots {
    libusb_transfer* playback[kMostPlaybackTransfers] = {};
    libusb_transfer* feedback[kFeedbackTransfers] = {};
};

// Allocates and fills every playback slot of the settings' layout and
// submits as many as it keeps in flight, then the four feedback transfers.
// False when an allocation failed or a submission was refused (after its
// message); the transfers made so far stay in the slots for the shutdown.
bool start_transfers(libusb_device_handle* handle, stream_state& state, transfer_slots& slots);

// One pass of USB events (100 ms at most): the completion handlers run in it.
void pass_events();

// A stop that is neither hurried nor after a failure, with is_running clear
// (no handler resubmits): passes events until every transfer is back or the
// queue's length (and a few ms) has passed, so that the audio already queued
// plays out. Cancelled while it plays, the host controller would drop the
// rest of one transfer and still play the ones queued behind it: a hole
// just before the end.
void let_queue_play_out(stream_state& state);

// Cancels every transfer (playback first), then passes events until each one
// submitted has had its final completion, for at most collect_limit_ms.
// Returns true when none is left in flight.
bool cancel_and_collect_transfers(stream_state& state, transfer_slots& slots, int collect_limit_ms);

// Frees the transfers and their buffers (playback first). When some are still
// in flight they are all left allocated: freeing one under the USB stack
// would be worse than the leak.
void free_transfers(transfer_slots& slots, bool all_collected);
