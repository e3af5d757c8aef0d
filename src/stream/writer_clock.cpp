#include "stream/writer_clock.h"

#include <cstring>

#include "stream/stream_types.h"

namespace {

constexpr double kStallSeconds = 0.5;        // nothing from the writer this long: it stalled or ended
constexpr double kLeastWritingSeconds = 5.0; // of snapshots within stretches before a figure is given
constexpr int32_t kFullPipeMarginBytes = 4096;  // "full": less than a page free

// A gap is counted when audio comes back after silence was inserted into
// a flowing stream, so the end of a writer's stream is not a fault.
void count_pipe_short(stream_state& state, int frames, int given) {
    if (given > 0 && state.pipe_gap_open) {
        ++state.pipe_short_events;
        state.pipe_gap_open = false;
    }
    if (given < frames) {
        if (state.audio_flowing || given > 0) state.pipe_gap_open = true;
        state.audio_flowing = false;
    } else {
        state.audio_flowing = true;
    }
}

// device_ahead: frames asked for that the device has not reached at this moment.
void take_snapshot(writer_clock_meter& m, double writer_now, double device_ahead) {
    m.since_snapshot = 0;
    m.newest = m.snapshots == 0 ? 0 : (m.newest + 1) % kWriterClockSnapshots;
    m.device_frames[m.newest] = m.device_total - device_ahead;
    // Every frame the writer has written up to now: taken, or waiting, both
    // counted at this one instant (a smoothed fill would lag the fill's rise
    // at a start and read as a fast writer).
    m.writer_frames[m.newest] = writer_now;
    m.stretch[m.newest] = m.stretches;
    if (m.snapshots < kWriterClockSnapshots) ++m.snapshots;
}

// True when a snapshot was taken.
bool measure_writer_clock(stream_state& state, int frames, int fill_frames, int taken) {
    writer_clock_meter& m = state.writer_clock;
    const double rate = state.settings.config->rate;
    m.taken_total += taken;
    const double writer_now = m.taken_total + fill_frames;
    const double arrived = writer_now - m.last_writer;
    m.last_writer = writer_now;
    // Without the adaptive source a writer that keeps the pipe full (a file,
    // a player ahead of the device) is paced by the device: nothing of its
    // clock shows, so its time does not count either.
    // In the stream's own frames: 8-byte frames fill a pipe with fewer.
    const int32_t frame_bytes = format_frame_bytes(state.input.format);
    const int32_t capacity = state.input.capacity_bytes / frame_bytes;
    if (!state.settings.adaptive &&
        (capacity <= 0 || fill_frames >= capacity - kFullPipeMarginBytes / frame_bytes)) {
        m.in_stretch = false;
        m.idle_frames = 0;
        m.activity = writer_activity::held;
        return false;
    }
    if (arrived < 0.5) {
        // Nothing new from the writer: the time is kept aside until it
        // writes again (a transfer that only drains the pipe is no sign of
        // the writer either).
        if (!m.in_stretch) return false;  // no writer yet
        m.idle_frames += frames;
        if (m.idle_frames >= kStallSeconds * rate && m.activity == writer_activity::writing)
            m.activity = state.input.phase == input_phase::stream_start ? writer_activity::ended : writer_activity::stalled;
        return false;
    }
    // The writer wrote again. After a short wait, or a long one whose
    // frames came with this write (a writer of large blocks, or one that
    // caught up what it missed), the wait is its pace and counts; after a
    // long wait that brought less, it had stalled and skipped what it
    // missed: a new stretch starts here, the stall in neither.
    const bool paced = m.idle_frames < kStallSeconds * rate || arrived >= m.idle_frames / 2;
    m.activity = writer_activity::writing;
    // The queue ran dry: the device played silence for a time no count of
    // frames holds. The stretch closes here, with no reading taken at the
    // dry spell, and the next write opens a new one.
    if (m.dry_seen != state.queue_dry_count) {
        m.dry_seen = state.queue_dry_count;
        m.in_stretch = false;
        m.idle_frames = 0;
        return false;
    }
    // This transfer's frames are asked for, not yet played.
    const double ahead = state.device_ahead_frames + frames;
    if (!m.in_stretch || !paced) {
        // A stretch opens only where the completions place the device.
        if (state.device_unplaced) {
            m.in_stretch = false;
            m.idle_frames = 0;
            return false;
        }
        m.in_stretch = true;
        m.idle_frames = 0;
        ++m.stretches;
        m.device_total += frames;
        take_snapshot(m, writer_now, ahead);
        return true;
    }
    m.device_total += m.idle_frames + frames;
    m.since_snapshot += m.idle_frames + frames;
    m.idle_frames = 0;
    if (m.since_snapshot < rate) return false;
    take_snapshot(m, writer_now, ahead);
    return true;
}

}  // namespace

bool writer_clock_snapshot_due(const stream_state& state, int frames) {
    const writer_clock_meter& m = state.writer_clock;
    // A writer held by a full pipe takes no snapshots: the display's looks
    // see the pipe leave full.
    if (m.activity == writer_activity::held) return false;
    return !m.in_stretch || m.since_snapshot + m.idle_frames + frames >= state.settings.config->rate;
}

bool fit_writer_clock(const writer_clock_meter& m, double& offset_ppm, double& writing_frames) {
    writing_frames = 0;
    // Within each stretch, both series relative to its first snapshot (exact
    // in a double for days of audio); the centred sums pooled over stretches.
    const int oldest = (m.newest + kWriterClockSnapshots - (m.snapshots - 1)) % kWriterClockSnapshots;
    double sxx = 0, sxy = 0;
    int i = 0;
    while (i < m.snapshots) {
        const int first = (oldest + i) % kWriterClockSnapshots;
        double n = 0, sx = 0, sy = 0, pxx = 0, pxy = 0, x = 0;
        for (; i < m.snapshots; ++i) {
            const int at = (oldest + i) % kWriterClockSnapshots;
            if (m.stretch[at] != m.stretch[first]) break;
            x = m.device_frames[at] - m.device_frames[first];
            const double y = m.writer_frames[at] - m.writer_frames[first];
            n += 1;
            sx += x;
            sy += y;
            pxx += x * x;
            pxy += x * y;
        }
        writing_frames += x;
        sxx += pxx - sx * sx / n;
        sxy += pxy - sx * sy / n;
    }
    if (sxx <= 0) return false;
    offset_ppm = (sxy / sxx - 1.0) * 1e6;
    return true;
}

void note_source_transfer(stream_state& state, int frames, int given, int taken, int fill_frames) {
    count_pipe_short(state, frames, given);
    state.source_fill_frames = fill_frames;
    if (!measure_writer_clock(state, frames, fill_frames, taken)) return;
    // The newest figure, once five seconds of writing lie in the snapshots;
    // until then the last one stays (a new stretch after a stall).
    double ppm = 0, writing = 0;
    if (fit_writer_clock(state.writer_clock, ppm, writing) && writing >= kLeastWritingSeconds * state.settings.config->rate) {
        state.source_offset_ppm = ppm;
        state.source_offset_known = true;
    }
}
