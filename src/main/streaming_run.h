// The streaming stage of a run: the monitor thread, the stale-data drain,
// the event loop and the run's summary.
#pragma once

#include "stream/stream_types.h"

// Throws away what a writer left in the named pipe before the stream
// started: only what waits in it now (FIONREAD; nothing where that cannot
// be known), so it ends after a bounded number of reads, however fast a
// writer goes on. Run before the thread turns real-time.
void drain_stale_input(stream_state& state);

struct pipe_watch;

// Lets the monitor draw, then passes USB events until is_running is clear,
// looking at the named pipe's path between them where watch is given.
void run_stream(stream_state& state, pipe_watch* watch = nullptr);

// The one-line summary of a run that streamed, on standard output.
void print_run_summary(const stream_state& state);
