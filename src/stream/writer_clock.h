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
#pragma once

#include <cstdint>

inline constexpr int kWriterClockSnapshots = 601;  // one a second: a 10 minute span

struct writer_clock_meter {
    // One snapshot each second of device audio while a writer is active:
    // device frames asked for, and the writer's frames (taken from the pipe
    // plus those waiting) up to then.
    double device_frames[kWriterClockSnapshots];
    double writer_frames[kWriterClockSnapshots];
    int snapshots;   // valid, up to kWriterClockSnapshots
    int newest;      // index of the newest
    double device_total;
    double taken_total;
    double since_snapshot;  // device frames since the newest snapshot
    double idle_frames;     // device frames since the writer last gave anything
};

struct stream_state;

// After a warm refill: frames the device asked for, whole frames the source
// gave, frames it took from the pipe and the writer's frames waiting now.
void note_source_transfer(stream_state& state, int frames, int given, int taken, int fill_frames);

// True when the next note_source_transfer of a transfer of `frames` that
// took something from the pipe will take one of the meter's snapshots,
// whose fill must be the one at that instant. A source that cannot see its
// fill for free looks at it then.
bool writer_clock_snapshot_due(const stream_state& state, int frames);
