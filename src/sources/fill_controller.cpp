#include "sources/fill_controller.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kNaturalFrequency = 0.1;  // rad/s, for the first 40 s of playing
constexpr double kSlowestFrequency = 0.01; // rad/s, from 400 s of playing on
constexpr double kNarrowingSeconds = 40.0; // then the bandwidth falls as 1/t: the loop, settled, keeps up
constexpr double kDamping = 1.0;
// The smoothing's time constant against the loop's period: its poles sit
// ten times above the natural frequency (1 s at the start, 10 s at the end).
constexpr double kSmoothingPerPeriod = 0.1;
// Following the writer's measured clock: the fill's term alone, slow and
// smoothed over 20 s a stage, so a network player's bunches (6.4 s) and a
// one-second block seen late move it by a few ppm.
constexpr double kFollowingFrequency = 0.005;
constexpr double kFollowingSmoothingS = 20.0;
// The correction moves by at most this much a second: a pitch that glides
// (the whole range in 10 s, a refitted clock's step of tens of ppm over a
// tenth of a second) rather than jumps or flutters. A jittery writer's fill
// would otherwise swing the wide loop of the first minute across its range
// within a second (3.5 cents of flutter, 20 ms of a tone at -40 dB), and
// every new figure of the writer's clock would step the pitch. A converted
// tone gliding at this rate stays clean to -100 dB in 20 ms.
constexpr double kMostChangePpmPerSecond = 100.0;

// The fill error x moves as dx/dt = rate x (writer - correction) / 10^6,
// so a PI correction kp x + ki integral(x) closes a second-order loop
// with w^2 = rate ki / 10^6 and 2 zeta w = rate kp / 10^6.
void set_bandwidth(fill_controller& c, double w) {
    const double frames_per_ppm_second = c.rate * 1e-6;
    c.kp_ppm_per_frame = 2 * kDamping * w / frames_per_ppm_second;
    c.ki_ppm_per_frame_second = w * w / frames_per_ppm_second;
    c.smoothing_s = kSmoothingPerPeriod / w;
}

}  // namespace

void controller_init(fill_controller& c, int32_t rate, double target_frames) {
    c = fill_controller{};
    c.rate = rate;
    c.target_frames = target_frames;
    c.stage1 = c.stage2 = target_frames;
    set_bandwidth(c, kNaturalFrequency);
}

void controller_restart(fill_controller& c, double target_frames) {
    c.target_frames = target_frames;
    c.stage1 = c.stage2 = target_frames;
}

void controller_follow_clock(fill_controller& c, double clock_ppm) {
    if (!c.follows_clock) {
        c.follows_clock = true;
        c.integral_ppm = 0;
        set_bandwidth(c, kFollowingFrequency);
        c.smoothing_s = kFollowingSmoothingS;
    }
    c.clock_ppm = std::clamp(clock_ppm, -kRatioLimitPpm, kRatioLimitPpm);
}

double controller_update(fill_controller& c, double fill_frames, double dt_s) {
    c.playing_s += dt_s;
    if (!c.follows_clock && c.playing_s > kNarrowingSeconds)
        set_bandwidth(c, std::max(kSlowestFrequency, kNaturalFrequency * kNarrowingSeconds / c.playing_s));
    const double a = dt_s / (c.smoothing_s + dt_s);
    c.stage1 += a * (fill_frames - c.stage1);
    c.stage2 += a * (c.stage1 - c.stage2);
    const double error = c.stage2 - c.target_frames;
    // Following the clock, the fill's term rides on the measured clock.
    const double proportional = c.kp_ppm_per_frame * error + (c.follows_clock ? c.clock_ppm : 0.0);
    // The integral only moves while the output is not held at the limit, or
    // when it moves back from it (no wind-up).
    const double grown = c.integral_ppm + c.ki_ppm_per_frame_second * error * dt_s;
    const double unclamped = proportional + grown;
    if (std::fabs(unclamped) <= kRatioLimitPpm || std::fabs(grown) < std::fabs(c.integral_ppm))
        c.integral_ppm = std::clamp(grown, -kRatioLimitPpm, kRatioLimitPpm);
    const double wanted = std::clamp(proportional + c.integral_ppm, -kRatioLimitPpm, kRatioLimitPpm);
    const double most = kMostChangePpmPerSecond * dt_s;
    c.ratio_ppm += std::clamp(wanted - c.ratio_ppm, -most, most);
    return c.ratio_ppm;
}
