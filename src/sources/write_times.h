// The writer's clock from the moments it writes, apart from the fill.
//
// A live writer's blocks come when its own clock has made them, give or
// take its lateness (a scheduler's milliseconds, a network player's bunches
// of 120 ms). Each moment a read finds new frames is a point: the device's
// frames up to then against every frame the writer has written. Over
// minutes the slope through those points is the writer's clock against the
// device's, whatever its blocks and their lateness: a write seen late
// moves one point by its lateness, and the fit over hundreds of points
// weighs it by little. The fill, by contrast, moves by a whole block with
// every write, so a loop that read the clock from the fill would chase
// them.
//
// One point is kept a second (the first write seen a second or more after
// the last point), up to ten minutes of them; the slope is fitted within
// each stretch of writing and pooled (writer_clock.h's fit), so a stall
// that skipped what it missed opens a new stretch and never enters it.
#pragma once

#include <cstdint>

#include "stream/writer_clock.h"

// The loop follows the clock from the writes once this much writing lies
// in them (a figure good to a few ppm for writes seen within a few ms).
inline constexpr double kWriterClockLeadSeconds = 60.0;

struct write_times {
    writer_clock_meter points;   // device frames, writer frames, stretch: one a second
    int32_t rate = 0;
    double last_write_device = -1;  // device frames at the last write seen (-1: none yet)
    double last_point_device = 0;
    double written_at_last_write = 0;
    int64_t points_added = 0;    // a new figure may be fitted when this moves
};

void write_times_init(write_times& w, int32_t rate);

// A write seen: the device had asked for device_frames (the moment's
// position on its clock) and the writer has written `written` frames in all.
void note_write(write_times& w, double device_frames, double written);

// A new run (the interface plugged in again): what follows is a stretch of
// its own.
void break_write_times(write_times& w);

// The writer's clock against the device's, in ppm, once `least_seconds` of
// writing lie in the points; false until then.
bool writer_clock_from_writes(const write_times& w, double least_seconds, double& ppm);
