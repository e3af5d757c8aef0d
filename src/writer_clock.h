// What the playback path learns about the writer: pipe-short events (the
// pipe could not supply a whole transfer while audio was flowing, so silence
// was inserted) and the writer's clock against the device's, measured from
// the frames that arrived against the frames the device asked for. Both
// modes keep these figures; the caller holds the stream lock.
#pragma once

#include <cstdint>

inline constexpr int kWriterClockSnapshots = 11;  // one a second: a 10 s span

struct writer_clock_meter {
    // One snapshot each second of device audio while a writer is active:
    // device frames asked for, and the writer's frames (taken from the pipe
    // plus the smoothed fill) up to then.
    double device_frames[kWriterClockSnapshots];
    double writer_frames[kWriterClockSnapshots];
    int snapshots;   // valid, up to kWriterClockSnapshots
    int newest;      // index of the newest
    double device_total;
    double taken_total;
    double smoothed_fill;
    double since_snapshot;  // device frames since the newest snapshot
    double idle_frames;     // device frames since the writer last gave anything
};

struct stream_state;

// After a warm refill: frames the device asked for, whole frames the source
// gave, frames it took from the pipe and the writer's frames waiting now.
void note_source_transfer(stream_state& state, int frames, int given, int taken, int fill_frames);
