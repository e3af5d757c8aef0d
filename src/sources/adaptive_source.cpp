#include "sources/adaptive_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "os/realtime.h"
#include "sources/pipe_frames.h"
#include "stream/rate_tables.h"

namespace {

constexpr int kChannels = 2;
constexpr unsigned kFilterHalfLength = 32;
constexpr int kInputSlack = 4;              // frames beyond what the ratio needs, for the converter's phase
constexpr double kWriterAheadSeconds = 2.0; // a pipe full this long: the writer runs ahead
constexpr int kFullMarginBytes = 4096;      // "full": less than a page free
constexpr float kScale = 8388608.0f;
constexpr int kDropReads = 16;              // reads a start may spend dropping what came beyond the target
constexpr int32_t kLowLatencyFillPerBufferSample = 6;  // --low-latency: a quarter of the profile's pipe
constexpr int kPrimingPerSecond = 10;       // the priming takes a tenth of a second
// The stage holds what the largest pipe the source asks for holds: the
// writer's largest block and the fill held. A refill makes at most this
// many reads (16 KiB each); what is left then is asked for with FIONREAD.
constexpr long kStageBytes = 1L << 20;
constexpr int kMostRefillReads = 24;
// A writer of large blocks: a network player (snapclient's 4096 frames,
// 85 ms at 48 kHz) or a muxer's buffered writes (ffmpeg's 32 KiB, 114 ms
// of 24-bit stereo), not a graph's cycle or sox's buffer (21 to 46 ms).
// Their blocks come late in bunches (snapclient's 120 ms early-to-late
// over 6.4 s), and nothing in the first blocks tells a steady writer from
// one whose lateness is about to rise, so from the start the fill held
// covers the block and that spread; a run-dry in the first seconds of
// playing doubles the lateness it showed, so a lateness that goes on
// rising costs one more run-dry at most, not one a second.
constexpr double kLargeBlockSeconds = 0.06;
constexpr double kLargeBlockSpreadSeconds = 0.12;
constexpr double kEarlyPlayingSeconds = 10.0;

int32_t sample_at(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
}

void put_sample(uint8_t* p, float x) {
    long v = std::lrint(x * kScale);
    v = std::clamp<long>(v, -8388608L, 8388607L);
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

// The bytes of one frame of the writer's stream (its format: 6 or 8 bytes, 4 for 16-bit).
int stream_frame_bytes(const adaptive_source& s) {
    return s.state != nullptr ? format_frame_bytes(s.state->input.format) : kPipeFrameBytes;
}

// The most the loop may hold in a pipe of `capacity_bytes`: what it holds
// less two transfers, never below the target.
int32_t most_held_in(const adaptive_source& s, long capacity_bytes) {
    return std::max<int32_t>(s.target_frames,
                             static_cast<int32_t>(capacity_bytes / stream_frame_bytes(s)) - 2 * s.transfer_frames);
}

int pipe_bytes_waiting(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? bytes : 0;
}

// The frames of one transfer's audio time (5 ms by default).
int32_t transfer_frames(int32_t rate, const playback_layout& layout) {
    return rate * layout.packets / kMicroframesPerSecond;
}

// The converter's filter is filled with silence first (its whole input
// length less one frame, as far as it takes input without giving output),
// so that its first output needs no more input than the ratio says;
// otherwise the first transfer would come up short.
void fill_converter_with_silence(VResampler& c) {
    c.inp_count = static_cast<unsigned>(c.inpsize() - 1);
    c.inp_data = nullptr;
    c.out_count = 1u << 16;
    c.out_data = nullptr;
    c.process();
}

// Empties the pipe into the stage (read_pipe_frames, whole frames of the
// writer's format as 6-byte frames): a read that comes back short leaves
// nothing in the pipe, so what is in hand is known from the reads alone.
// Only where the stage is full or the reads' bound met is the rest asked
// for (FIONREAD). The arrivals see what came, at `now`.
void refill_stage(adaptive_source& s, int64_t now) {
    stream_state& state = *s.state;
    // The stage is a ring: each read goes into the room after what is in
    // hand (up to the stage's end, then on from its start), so a refill
    // reads only what was taken since the last one and nothing in hand is
    // ever moved, however far ahead the writer is or however much a
    // writer of one-second blocks keeps in hand.
    bool drained = false;
    const int64_t read_before = s.frames_read;
    for (int i = 0; i < kMostRefillReads && s.stage_frames < s.stage_capacity; ++i) {
        const int end = (s.stage_at + s.stage_frames) % s.stage_capacity;
        const int room = std::min(s.stage_capacity - s.stage_frames, s.stage_capacity - end);
        const int got = read_pipe_frames(state, s.stage + static_cast<size_t>(end) * kPipeFrameBytes, room);
        s.stage_frames += got;
        s.frames_read += got;
        drained = state.input.source_drained;
        if (drained || got <= 0) break;
    }
    s.pipe_rest_bytes = drained ? 0 : pipe_bytes_waiting(state.input.fifo_fd);
    const int frame_bytes = format_frame_bytes(state.input.format);
    s.refilled_bytes = std::max(s.refilled_bytes, static_cast<int>(s.frames_read - read_before) * frame_bytes);
    const int64_t last_write = s.arrivals.last_write_ns;
    arrivals_look(s.arrivals, s.stage_frames + s.pipe_rest_bytes / frame_bytes, now);
    // A pipe found full may have held the writer in its write (a block
    // larger than the pipe, a stage full): what came then came at the
    // reads' pace, not on the writer's clock, and dates no write.
    const long found_bytes = static_cast<long>(s.frames_read - read_before) * frame_bytes + s.pipe_rest_bytes;
    const bool held_by_pipe = s.pipe_capacity_bytes > 0 && found_bytes >= s.pipe_capacity_bytes - kFullMarginBytes;
    if (s.arrivals.last_write_ns != last_write && s.last_transfer_ns > 0 && !s.device_unplaced && !held_by_pipe) {
        // Where the device stands now: what the transfers asked for, and
        // the time since the last one at the rate (a transfer at most).
        const double since = std::clamp(static_cast<double>(now - s.last_transfer_ns) * 1e-9 * state.settings.config->rate,
                                        0.0, static_cast<double>(s.transfer_frames));
        note_write(s.writes, s.device_position + since, static_cast<double>(s.frames_read + s.pipe_rest_bytes / frame_bytes));
    }
}

// Up to `frames` staged frames, as floats at `in` (nullptr: thrown away);
// the frames taken.
int take_staged(adaptive_source& s, float* in, int frames) {
    frames = std::clamp(frames, 0, s.stage_frames);
    for (int left = frames; left > 0;) {
        const int part = std::min(left, s.stage_capacity - s.stage_at);
        if (in != nullptr) {
            const uint8_t* p = s.stage + static_cast<size_t>(s.stage_at) * kPipeFrameBytes;
            for (int i = 0; i < part * kChannels; ++i) in[i] = static_cast<float>(sample_at(p + 3 * i)) / kScale;
            in += part * kChannels;
        }
        s.stage_at = (s.stage_at + part) % s.stage_capacity;
        left -= part;
    }
    s.stage_frames -= frames;
    if (s.stage_frames == 0) s.stage_at = 0;
    arrivals_taken(s.arrivals, frames);
    return frames;
}

// Drops up to `excess` frames (staged, and what the pipe still holds
// beyond the stage); the frames dropped.
int drop_frames(adaptive_source& s, int excess) {
    int dropped = take_staged(s, nullptr, excess);
    for (int i = 0; i < kDropReads && dropped < excess && s.pipe_rest_bytes > 0; ++i) {
        refill_stage(s, s.clock_ns());
        const int got = take_staged(s, nullptr, excess - dropped);
        if (got <= 0) break;
        dropped += got;
    }
    return dropped;
}

void start_playing(adaptive_source& s, int32_t hold) {
    s.phase = adaptive_phase::playing;
    controller_restart(s.loop, hold);
}

// Before the first frame of a run plays. Waiting: real frames up to the held fill first (a writer that has
// stopped makes none), then what the writer's last block brought beyond it
// is dropped. Priming: for half a second the pipe is taken from as if
// playing, into silence, and the frames in hand averaged, since a writer
// whose writes run ahead of its clock and slip back (ffmpeg -re, a network
// stream) leads by more at one moment than on average; the mean is then
// brought to the held fill, by dropping or by taking less, so that the
// latency the first frame plays at is the one the loop holds. Returns the
// frames taken from the pipe; in_hand is what is in hand after them.
int start_up(adaptive_source& s, int frames, int in_pipe, int& in_hand, int32_t hold) {
    stream_state& state = *s.state;
    if (s.phase == adaptive_phase::waiting) {
        if (in_pipe < hold) return 0;
        // Bounded: a writer that refills the pipe as fast as it is read (one
        // that runs ahead) is not waited for; the priming's mean takes what
        // is left of a backlog.
        const int dropped = drop_frames(s, in_hand - hold);
        in_hand -= dropped;
        s.phase = adaptive_phase::priming;
        s.priming_left = state.settings.config->rate / kPrimingPerSecond;
        s.priming_sum = 0;
        s.priming_count = 0;
        s.priming_debt = 0;
        return dropped;
    }
    // Taken as if playing; once the mean is known and below the held fill,
    // less than the device plays until it is there.
    const int skip = std::min(s.priming_debt, frames);
    if (s.priming_left > 0) {
        s.priming_sum += in_hand;
        ++s.priming_count;
    }
    s.priming_debt -= skip;
    const int got = take_staged(s, nullptr, frames - skip);
    in_hand -= got;
    if (got < frames - skip) {
        s.phase = adaptive_phase::waiting;
        return got;
    }
    if (s.priming_left > 0) {
        s.priming_left -= frames;
        if (s.priming_left > 0) return got;
        const double error = s.priming_sum / s.priming_count - hold;
        if (error > 0) {
            const int dropped = drop_frames(s, static_cast<int>(std::lrint(error)));
            in_hand -= dropped;
            start_playing(s, hold);
            return got + dropped;
        }
        s.priming_debt = static_cast<int>(std::lrint(-error));
    }
    if (s.priming_debt == 0) start_playing(s, hold);
    return got;
}

bool large_blocks(const adaptive_source& s) {
    return s.arrivals.largest_block >= static_cast<int32_t>(std::lrint(kLargeBlockSeconds * s.state->settings.config->rate));
}

// While the pipe is dry: the device's frames until the writer's next
// write. A write that comes within the fill held's time was late by that
// much beyond what the fill covered (jitter: the next start holds more;
// for a writer of large blocks in its first seconds, twice as much more); a
// longer silence is a stall, which no fill would have covered.
void note_dry_time(adaptive_source& s, int frames) {
    if (s.dry_frames < 0) return;  // this dry's lateness is known
    if (s.arrivals.last_write_ns == s.dry_last_write_ns) {
        s.dry_frames += frames;
        return;
    }
    if (s.dry_frames <= s.held_frames) {
        int32_t depth = static_cast<int32_t>(std::lrint(s.loop.stage2)) + s.dry_frames;
        if (large_blocks(s) && s.loop.playing_s < kEarlyPlayingSeconds) depth += std::max(0, depth - s.arrivals.largest_block);
        s.deepest_frames = std::max(s.deepest_frames, depth);
    }
    s.dry_frames = -1;
}

// The deepest the writer has taken the pipe below the fill held, and an
// eighth more of what lateness added to its largest block: the next late
// write may be later still.
int32_t jitter_depth(const adaptive_source& s) {
    return s.deepest_frames + std::max(0, s.deepest_frames - s.arrivals.largest_block) / 8;
}

// The writer's rhythm the fill held covers: its block or longest wait, the
// deepest its jitter took the pipe, and for a writer of large blocks its
// block and a network player's spread.
int32_t writer_rhythm(const adaptive_source& s) {
    int32_t rhythm = std::max(arrivals_rhythm(s.arrivals), jitter_depth(s));
    if (large_blocks(s))
        rhythm = std::max(rhythm, s.arrivals.largest_block +
                                      static_cast<int32_t>(std::lrint(kLargeBlockSpreadSeconds * s.state->settings.config->rate)));
    return rhythm;
}

// The pipe has come within a transfer of running dry before a write: the
// writer's jitter is wider than the fill held. It is raised now, and the
// loop brings the fill there by a slow change of the ratio (at most
// 1000 ppm, 1.7 cents: no audible step), so the next such write finds it
// covered if the loop got there in time, and a run-dry shows it otherwise.
void raise_held_fill_while_playing(adaptive_source& s) {
    if (s.deepest_frames + s.transfer_frames <= s.held_frames || s.held_frames >= s.most_held_frames) return;
    s.held_frames = std::min(adaptive_held_fill(s.held_frames, s.target_frames, jitter_depth(s), s.transfer_frames),
                             s.most_held_frames);
    s.loop.target_frames = s.held_frames;
    s.state->source_target_frames = s.held_frames;
}

void note_full_pipe(adaptive_source& s, int waiting_bytes, double dt) {
    if (s.pipe_capacity_bytes <= 0 || waiting_bytes < s.pipe_capacity_bytes - kFullMarginBytes) {
        s.full_seconds = 0;
        return;
    }
    s.full_seconds += dt;
    if (s.full_seconds >= kWriterAheadSeconds) s.state->writer_ahead = true;
}

}  // namespace

int32_t adaptive_held_fill(int32_t held, int32_t target_frames, int32_t writer_rhythm, int32_t transfer_frames) {
    held = std::max(held, target_frames);
    if (writer_rhythm + transfer_frames > held) held = writer_rhythm + 3 * transfer_frames;
    return held;
}

long adaptive_pipe_wanted_bytes(const adaptive_source& s, int waiting_bytes) {
    const long frame_bytes = stream_frame_bytes(s);
    long wanted = (static_cast<long>(s.arrivals.largest_block) + s.held_frames + 2L * s.transfer_frames) * frame_bytes;
    // Full: a block larger than the pipe waits in the writer's write. Not
    // for a writer that runs ahead (a file): it fills any pipe.
    if (s.pipe_capacity_bytes > 0 && waiting_bytes >= s.pipe_capacity_bytes - kFullMarginBytes && s.state != nullptr &&
        !s.state->writer_ahead)
        wanted = std::max(wanted, 2L * s.pipe_capacity_bytes);
    return wanted;
}

int32_t adaptive_target_frames(const rate_config& config, const latency_profile& profile, int32_t target_ms,
                               const playback_layout& layout) {
    if (target_ms > 0) return static_cast<int32_t>(static_cast<int64_t>(target_ms) * config.rate / 1000);
    const int32_t three_transfers = 3 * transfer_frames(config.rate, layout);
    if (layout.widens) return std::max(three_transfers, profile.buffer_samples * kLowLatencyFillPerBufferSample);
    if (&profile == &config.profiles[0]) return three_transfers;
    return profile.buffer_samples * 24;
}

bool setup_adaptive_source(adaptive_source& s, stream_state& state, int32_t target_frames) {
    release_adaptive_source(s);
    s.state = &state;
    const int32_t rate = state.settings.config->rate;
    // The most one transfer asks for, and the input that takes at the limit.
    const playback_layout& layout = state.settings.layout;
    s.output_capacity = largest_frames(rate) * layout.packets;
    s.input_capacity = 2 * s.output_capacity + 2 * kInputSlack;
    s.converter = new (std::nothrow) VResampler;
    s.input = new (std::nothrow) float[static_cast<size_t>(s.input_capacity) * kChannels]();
    s.output = new (std::nothrow) float[static_cast<size_t>(s.output_capacity) * kChannels]();
    s.stage_capacity = static_cast<int>(kStageBytes / kPipeFrameBytes);
    s.stage = new (std::nothrow) uint8_t[static_cast<size_t>(s.stage_capacity) * kPipeFrameBytes];
    if (s.converter == nullptr || s.input == nullptr || s.output == nullptr || s.stage == nullptr ||
        s.converter->setup(1.0, kChannels, kFilterHalfLength) != 0) {
        release_adaptive_source(s);
        return false;
    }
    fill_converter_with_silence(*s.converter);
    // The playback handler converts into these: resident and locked.
    fault_in(s.input, static_cast<size_t>(s.input_capacity) * kChannels * sizeof(float));
    fault_in(s.output, static_cast<size_t>(s.output_capacity) * kChannels * sizeof(float));
    fault_in(s.stage, static_cast<size_t>(s.stage_capacity) * kPipeFrameBytes);
    controller_init(s.loop, rate, target_frames);
    arrivals_init(s.arrivals, rate);
    write_times_init(s.writes, rate);
    s.device_frames = 0;
    s.device_position = 0;
    s.dry_seen = 0;
    s.last_transfer_ns = 0;
    s.frames_read = 0;
    s.target_frames = target_frames;
    s.held_frames = target_frames;
    s.transfer_frames = transfer_frames(rate, layout);
    s.pipe_capacity_bytes = fcntl(state.input.fifo_fd, F_GETPIPE_SZ);
    // A writer whose blocks fill the pipe (one that runs ahead and writes
    // as much as fits) cannot be held at more than the pipe holds.
    s.most_held_frames = s.pipe_capacity_bytes > 0 ? most_held_in(s, s.pipe_capacity_bytes) : INT32_MAX;
    state.settings.adaptive = true;
    state.source_target_frames = target_frames;
    return true;
}

void restart_adaptive_source(adaptive_source& s) {
    if (s.converter == nullptr) return;
    s.converter->reset();
    fill_converter_with_silence(*s.converter);
    s.input_frames = 0;
    // What the last run had read of the pipe is the last run's stream.
    s.stage_at = s.stage_frames = 0;
    s.pipe_rest_bytes = 0;
    break_write_times(s.writes);
    s.dry_seen = 0;  // the new run's count starts again
    s.phase = adaptive_phase::waiting;
    s.full_seconds = 0;
    s.arrivals.looked = false;
    s.state->source_target_frames = s.held_frames;
}

void release_adaptive_source(adaptive_source& s) {
    delete s.converter;
    delete[] s.input;
    delete[] s.output;
    delete[] s.stage;
    s.converter = nullptr;
    s.input = s.output = nullptr;
    s.stage = nullptr;
    s.stage_capacity = s.stage_at = s.stage_frames = 0;
    s.input_frames = 0;
    s.phase = adaptive_phase::waiting;
}

frame_source adaptive_frame_source(adaptive_source& source) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        return read_adaptive_frames(*static_cast<adaptive_source*>(context), dest, frames);
    };
    auto look = [](void* context) { look_at_adaptive_pipe(*static_cast<adaptive_source*>(context)); };
    return frame_source{read, &source, look};
}

void look_at_adaptive_pipe(adaptive_source& s) {
    if (s.state == nullptr || s.stage == nullptr) return;
    refill_stage(s, s.clock_ns());
}

int read_adaptive_frames(adaptive_source& s, uint8_t* dest, int frames) {
    stream_state& state = *s.state;
    frames = std::clamp(frames, 0, s.output_capacity);
    const double dt = static_cast<double>(frames) / state.settings.config->rate;
    const int64_t now = s.clock_ns();
    // Where the device is now: the frames asked for before this transfer,
    // less those it has not reached (a completion seen late finds it
    // further on), for the writes this refill finds.
    s.device_position = s.device_frames - state.device_ahead_frames;
    s.device_unplaced = state.device_unplaced;
    s.last_transfer_ns = now;
    refill_stage(s, now);
    // After the queue ran dry the device's time has a gap that no count of
    // frames holds: the writes' clock starts a new stretch from the next write.
    if (state.queue_dry_count != s.dry_seen) {
        s.dry_seen = state.queue_dry_count;
        break_write_times(s.writes);
    }
    s.device_frames += frames;
    // What waits in the pipe itself: nothing after a refill that emptied it.
    const int waiting_bytes = s.pipe_rest_bytes;
    // How full the pipe was: what the refills since the last transfer
    // emptied from it (a writer's block larger than the pipe fills it and
    // waits in its write), or what is left in it.
    const int full_bytes = std::max(waiting_bytes, s.refilled_bytes);
    s.refilled_bytes = 0;
    const int frame_bytes = format_frame_bytes(state.input.format);
    const int in_pipe = s.stage_frames + (waiting_bytes + static_cast<int>(state.input.partial_frame_bytes)) / frame_bytes +
                        s.input_frames;
    int in_hand = in_pipe + arrivals_unwritten(s.arrivals, now);
    // The fill held is set while waiting to start, from the writer's rhythm
    // so far; while playing it stays, so that a writer held up once does
    // not move the latency. Should the pipe run dry, the start that follows
    // sets it again.
    // The pipe as the main thread last sized it, in the stream's frames
    // (a new writer's header may have changed their size).
    if (state.input.capacity_bytes > 0) {
        s.pipe_capacity_bytes = state.input.capacity_bytes;
        s.most_held_frames = most_held_in(s, s.pipe_capacity_bytes);
    }
    if (s.phase == adaptive_phase::resuming) note_dry_time(s, frames);
    if (s.phase == adaptive_phase::waiting || s.phase == adaptive_phase::resuming) {
        const int32_t rhythm = writer_rhythm(s);
        s.held_frames = std::min(adaptive_held_fill(s.held_frames, s.target_frames, rhythm, s.transfer_frames), s.most_held_frames);
    }
    state.pipe_wanted_bytes = adaptive_pipe_wanted_bytes(s, full_bytes);
    const int32_t hold = s.held_frames;
    state.source_target_frames = hold;
    note_full_pipe(s, full_bytes, dt);
    state.source_fill_frames = in_hand;
    state.source_taken_frames = 0;
    int dropped = 0;
    // After a run-dry: playing again, with nothing dropped, as soon as the
    // fill held is in hand again on a writer that is writing. To the frame:
    // in the transfer within which it comes back, the silence goes on for
    // the frames still missing and the writer's audio fills the rest, so
    // the latency is the one held and the loop has nothing to correct.
    int lead = 0;
    if (s.phase == adaptive_phase::resuming && in_hand > hold - frames && in_pipe >= frames &&
        arrivals_writing(s.arrivals, now)) {
        start_playing(s, hold);
        lead = std::clamp(hold - in_hand, 0, frames - 1);
    }
    if (s.phase != adaptive_phase::playing) {
        if (s.phase == adaptive_phase::resuming) return 0;
        dropped = start_up(s, frames, in_pipe, in_hand, hold);
        state.source_taken_frames = dropped;
        state.source_fill_frames = in_hand;
        return 0;
    }
    // Once a minute of writes is in hand, the writer's clock leads the
    // loop (a new figure each second, as a point is added).
    double clock_ppm = 0;
    if (s.writes.points_added != s.fitted_points && writer_clock_from_writes(s.writes, kWriterClockLeadSeconds, clock_ppm))
        controller_follow_clock(s.loop, clock_ppm);
    s.fitted_points = s.writes.points_added;
    const double ratio_ppm = controller_update(s.loop, in_hand + lead, dt);
    state.source_ratio_ppm = ratio_ppm;
    const double input_per_output = 1.0 + ratio_ppm * 1e-6;
    s.converter->set_rratio(1.0 / input_per_output);

    // Top the input up to what this transfer needs, widened to float from the stage.
    const int needed = static_cast<int>(std::ceil((frames - lead) * input_per_output)) + kInputSlack;
    const int room = std::min(s.input_capacity - s.input_frames, 2 * frames);
    const int held_before = s.input_frames;
    const int want = std::clamp(needed - s.input_frames, 0, room);
    const int got = take_staged(s, s.input + static_cast<size_t>(s.input_frames) * kChannels, want);
    s.input_frames += got;
    // The writer's frames taken from the pipe, played or dropped.
    state.source_taken_frames = dropped + got;

    VResampler& c = *s.converter;
    c.inp_count = static_cast<unsigned>(s.input_frames);
    c.inp_data = s.input;
    std::fill(s.output, s.output + static_cast<size_t>(lead) * kChannels, 0.0f);
    c.out_count = static_cast<unsigned>(frames - lead);
    c.out_data = s.output + static_cast<size_t>(lead) * kChannels;
    c.process();
    const int made = frames - static_cast<int>(c.out_count);
    const int left = static_cast<int>(c.inp_count);
    std::memmove(s.input, s.input + static_cast<size_t>(s.input_frames - left) * kChannels,
                 static_cast<size_t>(left) * kChannels * sizeof(float));
    s.input_frames = left;
    for (int i = 0; i < made * kChannels; ++i) put_sample(dest + 3 * i, s.output[i]);
    // The writer could not keep up: play again once the fill held is back.
    if (made < frames) {
        s.phase = adaptive_phase::resuming;
        s.dry_frames = frames - made;
        s.dry_last_write_ns = s.arrivals.last_write_ns;
        s.low_since_write = 0;  // the way into a run-dry is no jitter: the dry itself tells
    } else {
        // How low the pipe is now, just after the take, below the fill held;
        // counted once the writer's next write has come (so the fall into a
        // stall never counts).
        if (s.arrivals.last_write_ns != s.low_write_ns) {
            s.deepest_frames = std::max(s.deepest_frames, s.low_since_write);
            s.low_since_write = 0;
            s.low_write_ns = s.arrivals.last_write_ns;
            raise_held_fill_while_playing(s);
        }
        // Against the smoothed fill, not the fill held: while the loop
        // moves the fill to a new one the lows are the writer's all the same.
        const int32_t real_left = in_pipe - (held_before + got - left);
        s.low_since_write = std::max(s.low_since_write, static_cast<int32_t>(std::lrint(s.loop.stage2)) - real_left);
    }
    // What is in hand now: the converter took what it used.
    state.source_fill_frames = in_hand - (held_before + got - left);
    return made;
}
