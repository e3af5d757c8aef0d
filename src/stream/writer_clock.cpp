#include "stream/writer_clock.h"

#include <cstring>

#include "stream/stream_types.h"

namespace {

constexpr double kIdleSeconds = 1.0;          // no audio this long: the writer is gone, the measurement starts over
constexpr int kLeastSnapshotsForOffset = 6;   // 5 s of audio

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

void restart_meter(writer_clock_meter& m) { std::memset(&m, 0, sizeof m); }

void measure_writer_clock(stream_state& state, int frames, int taken, int fill_frames) {
    writer_clock_meter& m = state.writer_clock;
    const double rate = state.settings.config->rate;
    const bool idle = taken == 0 && fill_frames == 0;
    if (idle) {
        m.idle_frames += frames;
        if (m.idle_frames >= kIdleSeconds * rate) {
            restart_meter(m);
            state.source_offset_known = false;
            return;
        }
        if (m.device_total == 0) return;  // no writer yet
    } else {
        m.idle_frames = 0;
    }
    // The device's frames count all the time the writer is there, also the
    // transfers that find the pipe empty between its blocks (a writer slower
    // than the device leaves it empty half the time); snapshots are taken
    // only when the writer has just given something, so a writer that has
    // gone never counts as a slow one.
    m.device_total += frames;
    m.taken_total += taken;
    m.since_snapshot += frames;
    if (idle || (m.snapshots > 0 && m.since_snapshot < rate)) return;
    m.since_snapshot = 0;
    m.newest = m.snapshots == 0 ? 0 : (m.newest + 1) % kWriterClockSnapshots;
    m.device_frames[m.newest] = m.device_total;
    // Every frame the writer has written up to now: taken, or waiting, both
    // counted at this one instant (a smoothed fill would lag the fill's rise
    // at a start and read as a fast writer).
    m.writer_frames[m.newest] = m.taken_total + fill_frames;
    if (m.snapshots < kWriterClockSnapshots) ++m.snapshots;
    if (m.snapshots < kLeastSnapshotsForOffset) return;
    // The least-squares slope of the writer's frames on the device's over
    // the span, both taken relative to the oldest snapshot (exact in a
    // double for days of audio).
    const int oldest = (m.newest + kWriterClockSnapshots - (m.snapshots - 1)) % kWriterClockSnapshots;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0, at = oldest; i < m.snapshots; ++i, at = (at + 1) % kWriterClockSnapshots) {
        const double x = m.device_frames[at] - m.device_frames[oldest];
        const double y = m.writer_frames[at] - m.writer_frames[oldest];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = m.snapshots;
    const double spread = sxx - sx * sx / n;
    if (spread <= 0) return;
    state.source_offset_ppm = ((sxy - sx * sy / n) / spread - 1.0) * 1e6;
    state.source_offset_known = true;
}

}  // namespace

bool writer_clock_snapshot_due(const stream_state& state, int frames) {
    const writer_clock_meter& m = state.writer_clock;
    return m.snapshots == 0 || m.since_snapshot + frames >= state.settings.config->rate;
}

void note_source_transfer(stream_state& state, int frames, int given, int taken, int fill_frames) {
    count_pipe_short(state, frames, given);
    state.source_fill_frames = fill_frames;
    measure_writer_clock(state, frames, taken, fill_frames);
}
