// What the playback path learns about the writer: pipe-short events (the
// pipe could not supply a whole transfer while audio was flowing, so silence
// was inserted) and the writer's clock against the device's, measured from
// the frames that arrived against the frames the device asked for. Both
// modes keep these figures; the caller holds the stream lock.
//
// The fill is seen only when a transfer completes, on the device's clock,
// and a writer writes in blocks on its own: seen at those instants its
// frames rise in the device's steps and jump by a block when the two
// clocks have slipped by one (every block / offset: 33 s for 10 ms blocks
// at 300 ppm). No reading can place the writer within its block, so the
// figure is good to about one block over the span it covers: the span
// grows to 10 minutes (a 10 ms block: +/-1000 ppm after 10 s, +/-20 ppm
// after 8 minutes), and the slope is fitted by least squares over it, so a
// slip part-way through weighs little.
//
// Only the time the writer was writing counts. Snapshots are taken when
// the writer has just written; the device's frames since its last write
// are kept aside until it writes again. A wait longer than half a second
// is shown as "stalled" (or "ended" after an end of file); if the write
// that ends it brings about as much as the wait lasted (a writer of large
// blocks, or one catching up), the wait was its pace and counts. If it
// brings less, the writer had stalled and skipped what it missed: the
// stretch it was writing in closes where it last wrote, a new one opens,
// and the slope is fitted within each stretch (each with an offset of its
// own) and pooled over them. The end of a stream never enters the fit: its
// wait is never closed by a write.
#pragma once

#include <cstdint>

inline constexpr int kWriterClockSnapshots = 601;  // one a second: a 10 minute span

// none: no writer yet; held: a plain pipe kept full, so the writer waits
// for the device and its own clock cannot be seen.
enum class writer_activity : uint8_t { none, writing, stalled, ended, held };

struct writer_clock_meter {
    // One snapshot each second of device audio while a writer is writing:
    // device frames asked for, the writer's frames (taken from the pipe plus
    // those waiting) up to then, and the stretch it belongs to.
    double device_frames[kWriterClockSnapshots];
    double writer_frames[kWriterClockSnapshots];
    uint32_t stretch[kWriterClockSnapshots];
    int snapshots;   // valid, up to kWriterClockSnapshots
    int newest;      // index of the newest
    double device_total;
    double taken_total;
    double since_snapshot;  // device frames since the newest snapshot
    double idle_frames;     // device frames since the writer last gave anything
    double last_writer;     // the writer's frames at the last transfer
    uint32_t stretches;     // stretches opened so far
    uint32_t dry_seen;      // the stream's queue_dry_count when last looked at
    bool in_stretch;        // the newest stretch is open
    writer_activity activity;
};

struct stream_state;

// After a warm refill: frames the device asked for, whole frames the source
// gave, frames it took from the pipe and the writer's frames waiting now.
// The device's position at that moment is the frames asked for before this
// transfer less state.device_ahead_frames (those it has not reached yet):
// a completion seen late finds it further on than the frames asked for say,
// and the writer further on too. After the queue ran dry (queue_dry_count
// moved) the device's time has a gap no count holds: a new stretch opens.
void note_source_transfer(stream_state& state, int frames, int given, int taken, int fill_frames);

// The slope over the snapshots, fitted within each stretch and pooled, as
// ppm (the writer against the device), and the device frames of writing it
// covers; false while there is no span to fit.
bool fit_writer_clock(const writer_clock_meter& m, double& offset_ppm, double& writing_frames);

// True when the next note_source_transfer of a transfer of `frames` that
// took something from the pipe will take one of the meter's snapshots,
// whose fill must be the one at that instant. A source that cannot see its
// fill for free looks at it then.
bool writer_clock_snapshot_due(const stream_state& state, int frames);
