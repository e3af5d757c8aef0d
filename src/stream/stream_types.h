// The records every part of a run shares: the rate and profile rows, the
// stream state that the two completion handlers and the monitor meet in,
// the monitor's argument and the run flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/time.h>

#include "stream/frame_source.h"
#include "stream/sample_format.h"
#include "console/message_queue.h"
#include "stream/playback_layout.h"
#include "console/terminal_size.h"
#include "stream/writer_clock.h"

struct libusb_transfer;

// Sizes of the stream, fixed by the device and the transfer layout.
inline constexpr int kPipeFrameBytes = 6;          // two 24-bit samples as the pipe carries them
// The adaptive source's correction stays within this of a ratio of 1: a
// writer further off is on the wrong rate, not on another crystal.
inline constexpr double kRatioLimitPpm = 1000.0;
inline constexpr int kDeviceFrameBytes = 12;       // four 24-bit slots, the last two silent
inline constexpr int kFeedbackTransfers = 4;
inline constexpr int kFeedbackPacketBytes = 3;
inline constexpr int kMaxFeedbackPackets = 5;
inline constexpr int kFeedbackBufferBytes = kFeedbackPacketBytes * kMaxFeedbackPackets;  // 15
inline constexpr int kMicroframesPerSecond = 8000;
inline constexpr unsigned char kPlaybackEndpoint = 0x02;
inline constexpr unsigned char kFeedbackEndpoint = 0x81;
inline constexpr unsigned int kTransferTimeoutMs = 1000;

// The ring of per-packet frame counts between the feedback and playback streams.
inline constexpr uint32_t kRingSize = 128;
inline constexpr uint32_t kRingMask = 0x7f;
inline constexpr uint32_t kRingOverrunLevel = 112;  // more than this queued before a push counts an overrun
inline constexpr uint32_t kRingWarmLevel = 80;      // this many queued (10 ms) warms the stream
inline constexpr int kPatternLength = 8;            // one feedback value = eight playback packets
inline constexpr int kPatternRows = 5;
inline constexpr int kStreamHeadBytes = 1024;  // the longest WAV header taken
inline constexpr int kPendingInputBytes = 16384;  // the most one take from the input reads
inline constexpr int kFormatProbeBytes = 16384;   // the first bytes of a raw stream looked at for its format

struct latency_profile {
    const char* name;
    int32_t feedback_packets;
    int32_t buffer_samples;
    double feedback_interval_ms;
};

struct rate_config {
    int32_t rate;
    uint8_t rate_bytes[3];  // rate as 24-bit little endian, the sampling-frequency payload
    uint16_t rate_register_value;
    const int32_t (*patterns)[kPatternLength];  // kPatternRows rows
    uint32_t feedback_min;
    uint32_t feedback_max;
    latency_profile profiles[5];
};

// What the command line chose: the same for every run of the program (with
// --wait, each time the interface is plugged in). Read-only while streaming.
struct run_settings {
    const rate_config* config;
    const latency_profile* profile;
    // Standard input rather than a named pipe: its first writer is the
    // program's own, so nothing in it is stale, and its end of file is final.
    bool reads_stdin;
    // --exit-at-end: once the source has ended, the run ends by itself after
    // the last audio has played.
    bool exit_at_end;
    // The frames come from the pipe (plainly or through the adaptive source),
    // not from the PipeWire node.
    bool source_from_pipe;
    // The adaptive source follows the writer's clock.
    bool adaptive;
    // The frames come from the PipeWire node (--pipewire).
    bool from_graph;
    // --low-latency: the transfers, the pipe and the fills follow the profile.
    bool low_latency;
    // The playback transfers every run starts with (choose_playback_layout).
    playback_layout layout;
};

// Where the reading of the input stands: at a writer's stream's start (a
// WAV header may come), in its audio, or past the end a WAV header gave its
// data (what follows is not audio, up to the next stream's header).
enum class input_phase : uint8_t { audio, stream_start, after_data };

struct byte_fifo;  // a regular file's bytes, read ahead on a thread of its own

// The input pipe and where its reading stands: it outlives a run, so that a
// writer that goes on writing while the interface is away is picked up again
// on the frame it was in.
struct pipe_input {
    int32_t fifo_fd;
    // A regular file's bytes come through this ring (filled by the file's own
    // reader thread) in place of reads of fifo_fd; nullptr for a pipe.
    byte_fifo* file;
    // The format of a stream without a header (--format), and that of the
    // stream being read (a WAV header's, or the raw one).
    sample_format raw_format;
    sample_format format;
    // The first bytes of a frame whose rest the writer has not written
    // yet. They are the start of the next frame sent, so the stream never
    // slips out of frame alignment.
    uint8_t partial_frame[kMaxInputFrameBytes];
    uint32_t partial_frame_bytes;  // less than a frame of the format
    input_phase phase;
    // Bytes of the stream's audio still to come, as its WAV header declared
    // them; kUnknownLength for a raw stream or a length left unknown.
    uint64_t data_left;
    // The bytes of a header taken so far.
    uint32_t stream_head_bytes;
    uint8_t stream_head[kStreamHeadBytes];
    // Bytes read and not yet taken: a new stream's header found inside a
    // read (with whatever followed it), or the start of one that a read cut.
    uint32_t pending_at;
    uint32_t pending_bytes;
    uint8_t pending[kPendingInputBytes];
    // Where a take lays down frames wider than those it hands on.
    uint8_t scratch[kPendingInputBytes];
    // Bytes the last take consumed from the input (headers included).
    uint32_t last_taken_bytes;
    // The last read of the pipe (or the file's ring) in that take gave less
    // than it asked for: nothing more waits there now (a source that must
    // know what waits needs no FIONREAD after such a read).
    bool source_drained;
    // The stream being read began without a header, in --format's format.
    bool raw_stream;
    // Its first whole frames as the writer wrote them, for the one look at
    // whether they fit another format (format_guess.h); said once a run.
    uint32_t probe_bytes;
    bool probe_looked_at;
    uint8_t probe[kFormatProbeBytes];
    // Frames asked for since the pipe's fill was last looked at.
    int32_t frames_since_look;
    // What the pipe holds when full, in bytes (0: not a pipe, or not known):
    // bytes, since the frames it holds depend on the stream's format.
    int32_t capacity_bytes;
};

inline constexpr uint64_t kUnknownLength = ~uint64_t{0};

// The run's own bookkeeping, kept by the main thread alone (the completion
// handlers run on it too) and never read by the monitor: transfers submitted
// and not yet completed, so that none is freed under the USB stack; and
// whether a handler ended the run on a fatal error.
struct run_bookkeeping {
    int32_t transfers_in_flight;
    bool stream_failed;
    // The playback slots, all allocated before streaming: the first
    // layout.transfers are in flight, the rest wait for a widening.
    libusb_transfer* const* playback_slots;
    // The source's frames each slot carries in flight, at the start of its
    // packets (silence after them): what the device has played of them is
    // known only once the transfer is back with each packet's status.
    int32_t slot_audio_frames[kMostPlaybackTransfers];
};

// What the completion handlers and the monitor thread share, under `lock`
// (display_ready is an atomic of its own), with the run's settings and its
// main-thread bookkeeping beside it. A new run of the same program clears
// everything but `settings`, `input` and `source`.
struct stream_state {
    run_settings settings;
    pipe_input input;
    // What the playback handler reads its frames from: the pipe at
    // input.fifo_fd unless the run chose another source.
    frame_source source;
    run_bookkeeping bookkeeping;

    pthread_mutex_t lock;
    // The playback transfers of this run: the settings' layout at the
    // start, one transfer wider after each completion that nearly ran dry
    // (when it widens itself). The monitor reads it for the latency.
    playback_layout layout;
    queue_clock queue;
    // Where the device stands against the frames asked for so far, as the
    // last completion places it: the frames asked for that it has not yet
    // reached (those queued ahead of it, less how late the completion was
    // seen, at the rate; below 0 once the queue ran dry, the device playing
    // silence the frames asked for do not count). The writer's clock is
    // measured against the device's position, not against what was asked.
    double device_ahead_frames;
    // While the completions' schedule is learnt again (a run's first
    // completion, and those of the transfers queued behind a dry queue,
    // whose lateness the gap hides) they do not place the device: true
    // then, and no stretch of the writer's clock opens.
    bool device_unplaced;
    // Times the queue ran dry in this run: a gap in the device's time that
    // no count of frames holds, across which the writer's clock is not fitted.
    uint32_t queue_dry_count;
    uint32_t widenings;  // times the layout was widened in this run
    // Frames the source adds to the playback queue's latency (the PipeWire
    // node's ring; 0 for the pipe), for the latency a widening reports.
    int32_t source_latency_frames;
    int32_t frames_ring[kRingSize];
    uint32_t ring_read;
    uint32_t ring_write;
    bool sync_locked;
    bool buffer_warmed;
    int32_t last_feedback;
    struct timeval last_feedback_time;  // CLOCK_MONOTONIC, as seconds and microseconds
    double interval_now_ms;
    double interval_min_ms;
    double interval_max_ms;
    double interval_sum_ms;
    uint64_t interval_count;
    uint64_t underruns;
    uint64_t overruns;

    // Set once last_feedback_time holds a real stamp (a monotonic clock may
    // read 0 seconds shortly after boot, so the stamp itself cannot say it).
    bool have_feedback_time;
    // Every writer has gone after audio flowed (or standard input ended).
    bool source_ended;
    // --exit-at-end: once the source has ended, playback completions to wait
    // for (the transfers carrying the last audio, then the device's FIFO
    // emptied by silence) before the run ends by itself; 0 until then.
    int32_t end_countdown;

    // Playback packets that came back not sent (a packet's status other
    // than completed: missed by the host controller, or still in flight
    // when the device went away), and the frames they carried: the device
    // never heard them. A transfer the program cancelled itself (a stop)
    // loses nothing.
    uint64_t lost_packets;
    uint64_t lost_frames;
    // Frames of the source's audio the device took (in packets that came
    // back completed), and the times sync was lost; for the run summary.
    uint64_t frames_played;
    uint64_t sync_losses;
    // Frames of the source's audio put into transfers (played or not yet).
    uint64_t frames_taken;

    // The handlers' console messages, written by the monitor thread.
    message_queue messages;
    // Set by main once its own lines of the streaming stage are queued:
    // from then on the monitor may reserve its five lines and draw.
    std::atomic<bool> display_ready;

    // A run with the PipeWire node as its source: the node's figures, brought
    // up to date by the playback handler at each take from the node's ring.
    uint64_t graph_short_frames;    // frames the device asked for that the graph had not delivered (played as silence)
    uint64_t graph_dropped_frames;  // frames a graph cycle delivered that did not fit the ring
    uint64_t graph_cycles;          // graph cycles the node has started
    uint64_t graph_stalls;          // cycles that never came back (the next one started without them)
    double graph_rate_diff;         // the device's measured rate over its nominal rate, as the graph clock carries it
    uint32_t graph_quantum;         // the graph's quantum, frames
    uint32_t graph_rate;            // the graph's rate, Hz
    uint32_t graph_headroom_frames; // what the node's ring holds beyond its first margin, grown after shorts
    uint32_t graph_latency_frames;  // the latency the node reports (and said last)

    // What the source gave the device, for the dashboard and the run
    // summary (format_source_figures); written under the lock by the
    // playback path, in both modes.
    uint64_t pipe_short_events;    // silence inserted while audio flowed, counted when it resumes
    bool audio_flowing;            // the last warm transfer was whole
    bool pipe_gap_open;            // silence was inserted into flowing audio since
    int32_t source_fill_frames;    // the writer's frames waiting (pipe and source) at the last transfer
    int32_t source_taken_frames;   // frames the source took from the pipe for the last transfer
    double source_offset_ppm;      // the writer's clock against the device's (+: the writer is faster)
    bool source_offset_known;      // 5 s of a writer's audio measured
    writer_clock_meter writer_clock;
    // The adaptive source only (settings.adaptive false otherwise).
    int32_t source_target_frames;  // the fill it holds
    double source_ratio_ppm;       // the correction in force: input frames per output frame = 1 + ppm / 10^6
    bool writer_ahead;             // the pipe stayed full: the writer runs ahead, not on another clock
    bool writer_ahead_reported;    // the main thread has said so
    bool writer_off_range_reported;  // the main thread has said the writer's clock is beyond the correction's reach
    long pipe_wanted_bytes;        // the pipe's capacity the source asks the main thread for (0: none)
    bool pipe_growth_refused;      // the system refused it: said once, not asked again
    // The stale-data drain ended part-way into a frame: the writer was
    // already writing before the start (the held bytes open the first frame).
    bool started_off_frame_boundary;
};

struct logger_args {
    stream_state* state;
    bool minimal_log;
    int32_t log_interval_ms;
    // A terminal gets the dashboard (or the status line) redrawn in place,
    // fitted to its width; anything else one plain status line a period.
    console_kind console = console_kind::from_stdout;
};

// Cleared on a stop request or a fatal stream error. Set again only when a
// program that waits for the interface starts its next run.
extern std::atomic<bool> is_running;
// Set by a stop request (Ctrl+C, kill, a closed terminal); never cleared. It
// tells a stop request from a stream that ended by itself (an unplug), after
// which a waiting program waits again.
extern std::atomic<bool> stop_requested;
// Set by a second stop request while the program stops; never cleared. The
// shutdown then waits for nothing (the monitor, cancelled transfers): it
// hands back what it can at once and ends.
extern std::atomic<bool> stop_hurried;
static_assert(std::atomic<bool>::is_always_lock_free, "the run flags are used from a signal handler");

// A handler's fatal error: the stream cannot go on, the run ends as a failure.
inline void end_run_on_failure(stream_state& state) {
    state.bookkeeping.stream_failed = true;
    is_running.store(false);
}

// Zeroes the record with the pipe closed (input.fifo_fd -1) and no source
// of frames yet. The lock is not initialised.
void clear_stream_state(stream_state& state);

// Zeroes what one run of the stream leaves behind, keeping the settings, the
// pipe input and the source: the record as the next run of the same program
// starts it. The lock is not touched.
void clear_for_next_run(stream_state& state);
