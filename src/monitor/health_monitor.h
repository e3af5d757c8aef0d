// The monitor thread: the stream's health, once per period, as a five-line
// dashboard or a single status line; and the writer of the handlers' console
// messages. It holds the stream lock only to copy the figures; formatting and
// writing happen outside it, so a terminal that stops reading never holds up
// the USB stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "stream/stream_types.h"

// The figures one frame shows, copied under the lock.
struct stream_snapshot {
    bool sync_locked;
    bool buffer_warmed;
    int32_t last_feedback;
    uint32_t ring_fill;  // 0..127
    double interval_now_ms;
    double interval_min_ms;  // DBL_MAX: none measured since warm-up
    double interval_max_ms;
    double interval_sum_ms;
    uint64_t interval_count;
    uint64_t underruns;
    uint64_t overruns;
    uint64_t lost_packets;
    // The source ran short in this frame's interval (silence went out in
    // place of the audio): set while a gap is open on a writer that is still
    // writing, and by the monitor when the count of pipe-short events or the
    // frames the PipeWire graph had not delivered in time rose since its last
    // frame.
    uint64_t pipe_short_events;
    uint64_t graph_short_frames;
    bool source_short;
    // The adaptive source's figures (pipe-short events, the writer's clock,
    // the fill against its target, the ratio) or the PipeWire node's (frames
    // short, the graph's quantum and rate, the ring's headroom, the
    // latency), as a sixth dashboard line and at the end of the status line;
    // empty for the plain pipe.
    char source_line[192];
};

// The caller holds the stream lock.
stream_snapshot take_snapshot(const stream_state& state);

// Room for any frame or status line, escape sequences included, whatever
// the figures (four doubles as wide as -DBL_MAX prints take 1.3 KB).
inline constexpr std::size_t kFrameTextBytes = 2048;

// One dashboard frame / one status line into out (at least kFrameTextBytes);
// returns its length. Plain functions so they can be checked as text.
std::size_t format_dashboard_frame(char* out, const stream_snapshot& snapshot);
std::size_t format_status_line(char* out, const stream_snapshot& snapshot);

// The same for a state as it stands (the caller holds the lock), written to a stream.
void write_dashboard_frame(std::FILE* out, const stream_state& state);
void write_status_line(std::FILE* out, const stream_state& state);

// Thread entry (pthread form); arg is the logger_args. Draws nothing until
// main has set display_ready; returns once is_running is clear, after
// writing the last queued messages and the stop message.
void* logging_thread_func(void* arg);

// Starts the monitor thread; false (after its message) if it could not be started.
bool start_monitor(logger_args& args, pthread_t& thread);
