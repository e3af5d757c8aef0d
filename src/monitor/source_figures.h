// The source's figures as text, for the dashboard and the run summary, and
// the one-off notices about the writer. Plain functions of the state (the
// caller holds the lock).
#pragma once

#include <cstddef>

#include "stream/stream_types.h"

// One line without a newline, e.g.
//   "Pipe-short: 0  Writer: +99.8 ppm  Fill: 2411/2400 frames (50.2/50.0 ms)  Ratio: +100.3 ppm"
// (adaptive) or "Pipe-short: 12  Writer: -100.2 ppm  Fill: 130 frames (2.7 ms)" (plain).
// "Writer: measuring" until 5 s of a writer's audio have been seen,
// "stalled" or "ended" while it gives nothing; without --adaptive the
// field is left out where the writer keeps the pipe full (it waits for the
// device, so its clock cannot be seen) or the input is no pipe.
// Returns what snprintf returns.
int format_source_figures(char* out, size_t n, const stream_state& state);

// The PipeWire node's figures in one line without a newline, e.g.
//   "Graph: 256 frames at 48000 Hz  Short: 0 frames  Headroom: 0.0 ms  Latency: 28.2 ms"
// Returns what snprintf returns.
int format_graph_figures(char* out, size_t n, const stream_state& state);

// The notice that the writer runs ahead (adaptive mode, the pipe stayed
// full), once: true and the text when it is due and not yet given; it is
// then marked as given.
bool take_writer_ahead_notice(stream_state& state, char* out, size_t n);

// The notice that the writer's clock lies beyond the correction's
// +/-1000 ppm (adaptive mode, the loop held at its limit), once, with the
// figure measured; marked as given like the one above.
bool take_writer_off_range_notice(stream_state& state, char* out, size_t n);

// The notice that the stale data ended part-way into a frame (a writer was
// already writing before the start); false when it did not.
bool format_off_boundary_notice(const stream_state& state, char* out, size_t n);
