/*
 * Maps real monotonic time onto simulated microseconds and works out how many frames a drifting
 * crystal consumes. Both conversions of the time base start from the origin and speed that
 * time_base_start records, so it must run first. The sample clock takes its rate from the
 * simulated time and keeps its sub-frame remainder in its own struct between calls.
 */
#include "sim_clock.h"

#include <cmath>
#include <ctime>

int64_t real_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void time_base_start(sim_time_base& base, double speed) {
    base.real_start_ns = real_now_ns();
    // A speed of zero or below becomes 1, because time_base_real_ns_at divides by it.
    base.speed = speed > 0 ? speed : 1;
}

int64_t time_base_now_us(const sim_time_base& base) {
    const double elapsed_ns = static_cast<double>(real_now_ns() - base.real_start_ns);
    return static_cast<int64_t>(elapsed_ns * base.speed / 1000.0);
}

int64_t time_base_real_ns_at(const sim_time_base& base, int64_t us) {
    // Rounded up so that the clock has reached us by then: at speed 3, 1 us gives 334 ns, which
    // maps back to 1, while 333 ns would still read 0.
    return base.real_start_ns + static_cast<int64_t>(std::ceil(static_cast<double>(us) * 1000.0 / base.speed));
}

void sample_clock_start(sample_clock& clock, int rate, double ppm, double wander_ppm, double wander_period_s) {
    clock.rate = rate;
    clock.ppm = ppm;
    clock.wander_ppm = wander_ppm;
    clock.wander_period_s = wander_period_s > 0 ? wander_period_s : 10;
    clock.fraction = 0;
}

double sample_clock_rate_at(const sample_clock& clock, int64_t us) {
    double ppm = clock.ppm;
    if (clock.wander_ppm != 0) {
        const double seconds = static_cast<double>(us) / 1e6;
        ppm += clock.wander_ppm * std::sin(2.0 * M_PI * seconds / clock.wander_period_s);
    }
    return clock.rate * (1.0 + ppm / 1e6);
}

// Must be called once per microframe, in order, since the remainder carries over: at 44100 Hz each
// adds 5.5125, giving 5 frames, then 6 with 0.025 left.
int sample_clock_frames_in_microframe(sample_clock& clock, int64_t microframe) {
    clock.fraction += sample_clock_rate_at(clock, microframe * 125) / 8000.0;
    const double whole = std::floor(clock.fraction);
    clock.fraction -= whole;
    return static_cast<int>(whole);
}

uint32_t next_random(uint32_t& state) {
    // Zero is a fixed point of the shifts and xors below, so it is replaced.
    if (state == 0) state = 0x9e3779b9u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
