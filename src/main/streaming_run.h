// The streaming stage of a run: the monitor thread, the stale-data drain,
// the event loop and the run's summary.
#pragma once

#include "stream/stream_types.h"

// Throws away what the writer left in the pipe before the stream started and
// lets the monitor draw. Then passes USB events until is_running is clear.
void run_stream(stream_state& state, bool minimal_log);

// The one-line summary of a run that streamed, on standard output.
void print_run_summary(const stream_state& state);
