// Time in the simulation. Everything the device does is scheduled in
// simulated microseconds; the time base maps the real monotonic clock onto
// them (speed times faster in fast mode). The sample clock is the device's
// crystal: the configured rate, off by a fixed ppm and a slow wander.
#pragma once

#include <cstdint>

struct sim_time_base {
    int64_t real_start_ns = 0;
    double speed = 1;
};

void time_base_start(sim_time_base& base, double speed);
// Simulated microseconds since the start.
int64_t time_base_now_us(const sim_time_base& base);
// Real nanoseconds (monotonic) at which simulated time us is reached.
int64_t time_base_real_ns_at(const sim_time_base& base, int64_t us);
int64_t real_now_ns();

struct sample_clock {
    int rate = 0;
    double ppm = 0;
    double wander_ppm = 0;
    double wander_period_s = 10;
    double fraction = 0;  // part of a frame carried into the next microframe
};

void sample_clock_start(sample_clock& clock, int rate, double ppm, double wander_ppm, double wander_period_s);
// Frames the converter consumes in microframe index microframe (125 us each).
int sample_clock_frames_in_microframe(sample_clock& clock, int64_t microframe);
// The clock's rate at a simulated time, in Hz.
double sample_clock_rate_at(const sample_clock& clock, int64_t us);

// Small deterministic generator for jitter (xorshift32).
uint32_t next_random(uint32_t& state);
