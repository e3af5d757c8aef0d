// The loop that holds the pipe's fill at a target by a tiny change of the
// conversion ratio, so that the stream follows a writer on another clock.
//
// Each playback completion measures the fill (the writer's frames waiting in
// the pipe and in the converter's input) and hands it here with the audio
// time the completion covers. The fill moves in steps (the writer writes in
// blocks, the device takes 5 ms at a time), so it is smoothed by two
// first-order low-passes before a PI controller turns the error into the
// ratio correction in ppm; the integral term is the writer's clock against
// the device's. The loop starts wide (0.1 rad/s, 1 s smoothing), to find
// the writer's clock within seconds; settled after 40 s, it narrows as 1/t,
// to 0.01 rad/s with 10 s smoothing from 400 s on: then a writer's blocks and their
// lateness (a network player's bunches, tens of ms over seconds) no longer
// move the ratio, which follows the writer's clock alone. The correction is limited to +/-1000 ppm: a writer further
// off than that is on the wrong rate, not on another crystal, and is not
// silently "fixed"; and it glides, by at most 100 ppm a second, so that
// neither the wide loop nor a new figure of the writer's clock makes the
// pitch flutter or step.
//
// Once the writer's clock is known from the moments it writes
// (write_times.h, after a minute of writing), the loop follows that
// instead (controller_follow_clock): the correction is the writer's
// measured clock, and the fill adds only a slow, small term (0.005 rad/s,
// 20 s smoothing), which takes back what the measurement is off by and
// keeps the latency where it was. The fill's blocks and lateness then move
// the ratio by a few ppm at most, and the clock's figure, fitted over
// minutes of writes, by less.
//
// A (re)start puts the smoothing at the target: the source starts playing
// only once the fill lies there on average.
#pragma once

#include <cstdint>

#include "stream/stream_types.h"  // kRatioLimitPpm

struct fill_controller {
    double rate = 0;             // frames a second
    double target_frames = 0;
    double kp_ppm_per_frame = 0;
    double ki_ppm_per_frame_second = 0;
    double smoothing_s = 0;      // time constant of each low-pass stage
    double playing_s = 0;        // audio time the loop has run (its bandwidth narrows with it)
    double stage1 = 0, stage2 = 0;
    double integral_ppm = 0;
    double ratio_ppm = 0;        // the correction in force: input frames per output frame = 1 + ratio_ppm / 10^6
    bool follows_clock = false;  // the writer's measured clock leads; the fill's term is slow
    double clock_ppm = 0;        // that clock
};

// Natural frequency 0.1 rad/s narrowing to 0.01, critically damped.
void controller_init(fill_controller& c, int32_t rate, double target_frames);

// At a (re)start, the fill known to lie at `target_frames` on average: the
// target is that and the smoothing starts there; the integral (the
// writer's clock) and the bandwidth reached are kept.
void controller_restart(fill_controller& c, double target_frames);

// The writer's clock as measured from its writes (ppm against the device):
// from now on the correction is that and a slow term of the fill. The
// first call hands over from the fill loop: its integral (its own idea of
// the clock) gives way to the figure.
void controller_follow_clock(fill_controller& c, double clock_ppm);

// One measurement of the fill over dt_s seconds of audio; returns the
// correction now in force (ppm, within +/-kRatioLimitPpm).
double controller_update(fill_controller& c, double fill_frames, double dt_s);
