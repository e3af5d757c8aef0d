/*
 * Reduces a writer's writes to sparse points in a ring, each marked with its stretch, and has
 * fit_writer_clock turn them into a clock figure. write_times_init must come first, since the rate
 * it sets scales the stall limit, the spacing of points and the least writing asked for.
 */
#include "sources/write_times.h"

namespace {

// A wait longer than this that brought less than half of its time in
// frames was a stall that skipped what it missed.
constexpr double kStallSeconds = 0.5;

void add_point(write_times& w, double device_frames, double written, bool new_stretch) {
    writer_clock_meter& m = w.points;
    if (new_stretch) ++m.stretches;
    m.newest = m.snapshots == 0 ? 0 : (m.newest + 1) % kWriterClockSnapshots;
    m.device_frames[m.newest] = device_frames;
    m.writer_frames[m.newest] = written;
    m.stretch[m.newest] = m.stretches;
    if (m.snapshots < kWriterClockSnapshots) ++m.snapshots;
    w.last_point_device = device_frames;
    ++w.points_added;
}

}  // namespace

void write_times_init(write_times& w, int32_t rate) {
    w = write_times{};
    w.rate = rate;
}

void note_write(write_times& w, double device_frames, double written) {
    const bool first = w.last_write_device < 0;
    const double gap = device_frames - w.last_write_device;
    const double arrived = written - w.written_at_last_write;
    // At 48000 Hz a gap of 48000 frames that brought 20000 is a skip; one that brought 40000 is a
    // late writer catching up.
    const bool skipped = !first && gap > kStallSeconds * w.rate && arrived < gap / 2;
    if (first || skipped)
        add_point(w, device_frames, written, true);
    else if (device_frames - w.last_point_device >= w.rate)
        add_point(w, device_frames, written, false);
    w.last_write_device = device_frames;
    w.written_at_last_write = written;
}

// The next write counts as the first, whatever the gap; points already gathered stay.
void break_write_times(write_times& w) { w.last_write_device = -1; }

bool writer_clock_from_writes(const write_times& w, double least_seconds, double& ppm) {
    double writing = 0;
    return fit_writer_clock(w.points, ppm, writing) && writing >= least_seconds * w.rate;
}
