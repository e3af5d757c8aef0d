// The adaptive source: the pipe's frames through a converter whose ratio
// the fill controller moves by up to +/-1000 ppm, so that a writer on
// another clock (paced by the computer's clock, a network, another sound
// card) neither drains the pipe nor fills it. The converter is
// zita-resampler's VResampler (filter half-length 32); everything it and
// the source need is allocated by the set-up, before streaming.
//
// What the loop holds is the writer's frames in hand: those waiting in the
// pipe and in the converter's input, and those the writer has made since
// its last write (writer_arrivals.h), so the writer's blocks do not move
// the latency. It is held at the target, or higher where the writer's
// rhythm needs it: just before a write the pipe holds a block (or the
// longest wait between writes) less, and that must still leave a transfer
// or more. A writer of large blocks (60 ms and more: a network player, a
// muxer's buffered writes) is held from the start at its block and 120 ms
// more, the lateness a network player's bunches reach: nothing in its first
// blocks tells whether its lateness is about to rise, and silence before
// the first frame costs nothing where a run-dry after it is a dropout.
// Playback starts once the fill held is
// in hand, what came beyond it (a block landing on the threshold) dropped,
// and 100 ms more (the priming, taken into silence) has shown where the
// writer's frames in hand lie on average, so that the latency starts where
// it stays. After the pipe ran dry mid-stream (a writer late or stalled)
// nothing of the writer's audio is thrown away: playback resumes as soon as
// the fill held is back in hand, at the ratio it had, so the run-dry costs
// the dry time and no more and the latency is where it was. The conversion is not transparent, even at a ratio of exactly
// 1 (the filter's band edge sits just under the Nyquist frequency): without
// --adaptive the stream stays bit-exact.
#pragma once

#include <cstdint>

#include "os/monotonic_clock.h"
#include "sources/fill_controller.h"
#include "stream/frame_source.h"
#include "stream/stream_types.h"
#include "sources/write_times.h"
#include "sources/writer_arrivals.h"

class VResampler;

// waiting and priming: the start of a run (or of the first writer);
// resuming: after the pipe ran dry while playing.
enum class adaptive_phase { waiting, priming, playing, resuming };

struct adaptive_source {
    stream_state* state = nullptr;
    // The time of every look and transfer: the monotonic clock (a simulated
    // one where a test plays a writer's timeline).
    int64_t (*clock_ns)() = monotonic_ns;
    VResampler* converter = nullptr;
    float* input = nullptr;      // interleaved stereo, input_capacity frames
    float* output = nullptr;     // interleaved stereo, output_capacity frames
    int input_capacity = 0;
    int output_capacity = 0;
    int input_frames = 0;        // waiting for the converter
    // The writer's frames read from the pipe and not yet converted, as
    // 6-byte frames: every read empties the pipe into it, so a read that
    // comes back short says what is in hand without asking the kernel. A
    // ring: what is in hand runs from stage_at and may go on from the start.
    uint8_t* stage = nullptr;
    int stage_capacity = 0;      // frames
    int stage_at = 0;            // the first frame not yet taken
    int stage_frames = 0;
    int pipe_rest_bytes = 0;     // what the last refill left in the pipe (0 when it emptied it)
    int refilled_bytes = 0;      // the most one refill emptied from the pipe since the last transfer
    // The writer's clock from the moments it writes: the device's frames
    // reached at each (from the last transfer's, by the time since)
    // against every frame read.
    write_times writes;
    double device_frames = 0;    // asked for by the transfers so far
    double device_position = 0;  // the device's frames reached at the last transfer
    uint32_t dry_seen = 0;       // the stream's queue_dry_count then
    bool device_unplaced = false;  // and whether it was placed at all (no writes are noted while not)
    int64_t last_transfer_ns = 0;
    int64_t frames_read = 0;
    int64_t fitted_points = 0;   // points added when the clock was last fitted
    fill_controller loop;
    writer_arrivals arrivals;
    int32_t target_frames = 0;   // the fill asked for
    int32_t held_frames = 0;     // the fill held: the target, or more for the writer's rhythm (adaptive_held_fill)
    int32_t most_held_frames = 0;  // what the pipe can hold, less two transfers
    int32_t transfer_frames = 0; // one transfer's time at the rate
    adaptive_phase phase = adaptive_phase::waiting;
    int priming_left = 0;        // frames of priming still to take
    double priming_sum = 0;      // the frames in hand, summed over the priming
    int priming_count = 0;
    int priming_debt = 0;        // frames to take less than the device plays before the first frame
    int pipe_capacity_bytes = 0;
    double full_seconds = 0;     // how long the pipe has been full without a break
    // The writer's arrival jitter: the deepest the pipe has sunk below the
    // fill held while playing (just after a transfer took its frames), and
    // beyond it where the pipe ran dry and the next write came late.
    int32_t deepest_frames = 0;
    int32_t low_since_write = 0; // the deepest since the writer's last write, counted once the next write comes
    int64_t low_write_ns = 0;    // that write
    int32_t dry_frames = 0;      // frames the device asked for since the pipe ran dry, until the next write
    int64_t dry_last_write_ns = 0;  // the writer's last write when it ran dry
};

// Target fills: for the Lowest profile three transfers (15 ms), the least
// the loop ever holds (a writer's rhythm and three transfers; measured
// clean with every writer tried, down to a 5 ms target); for the others the
// profile's buffer times 24 frames (the pipe capacity the plain mode gives
// it; at 48000 Hz 32, 64, 128 and 256 ms from Low to Highest); with
// --low-latency (a layout that widens) a quarter of that and at least three
// transfers (at 48000 Hz 6, 8, 16, 32 and 64 ms from Lowest to Highest);
// or target_ms when it is not 0. layout: the run's playback layout.
int32_t adaptive_target_frames(const rate_config& config, const latency_profile& profile, int32_t target_ms,
                               const playback_layout& layout);

// The fill the loop holds, from the one held so far: the target, raised
// to the writer's rhythm (its largest block, its longest wait between
// writes, or the deepest its jitter has taken the pipe below the fill held)
// and three transfers once the rhythm comes within a transfer of it. It
// only rises, in steps, and only at a start or after a run-dry.
int32_t adaptive_held_fill(int32_t held, int32_t target_frames, int32_t writer_rhythm, int32_t transfer_frames);

// Allocates the converter and the buffers for the state's rate and
// playback layout and sets the target; false (nothing left allocated) if memory ran out. The state's
// fifo_fd must be open (its capacity is read once here).
bool setup_adaptive_source(adaptive_source& source, stream_state& state, int32_t target_frames);
void release_adaptive_source(adaptive_source& source);

// A new run on the same pipe (the interface plugged in again): nothing of
// the last run's stream is left in the converter, and playback starts as
// at the first run. The writer's rhythm, the fill held and its clock are
// kept: the writer is the same.
void restart_adaptive_source(adaptive_source& source);

// The source for the playback handler (read_adaptive_frames).
frame_source adaptive_frame_source(adaptive_source& source);

// Up to `frames` converted whole frames at dest in the pipe's form; never
// blocks, never allocates. Notes the fill, the frames taken, the ratio and
// a full pipe in the stream state.
int read_adaptive_frames(adaptive_source& source, uint8_t* dest, int frames);

// The pipe's capacity the source wants: the writer's largest block and the
// fill held (with two transfers) must fit, and a pipe found full (a block
// larger than the pipe waits in the writer's write) is doubled, unless the
// writer runs ahead (it fills any pipe). Noted in the stream state
// (pipe_wanted_bytes) for the main thread, which grows the pipe.
long adaptive_pipe_wanted_bytes(const adaptive_source& source, int waiting_bytes);

// A look at the pipe between transfers: what the writer wrote since the
// last one is read into the stage, and the moment noted.
void look_at_adaptive_pipe(adaptive_source& source);
