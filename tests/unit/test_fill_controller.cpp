// The fill controller against a simulated pipe: a writer on its own clock
// writes blocks, the device takes 5 ms transfers through the converter at
// the ratio the controller asks for, the controller sees the fill before
// each transfer. Simulated time only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "fill_controller.h"

namespace {

struct pipe_run {
    double settled_offset_error_ppm = 0;  // largest |integral - writer| from 10 s on
    double settled_fill_error = 0;        // largest |smoothed fill - reference| from 10 s on
    double final_target_error = 0;        // |smoothed fill - target| at the end
    double lowest_fill = 1e9;             // least raw fill left after a transfer, from the start
    double largest_ratio = 0;             // largest |correction| seen
    double final_ratio = 0;
    double mean_settled_ratio = 0;        // the correction's mean from 10 s on
};

// The writer's clock is writer_ppm off the device's; it writes `block`
// frames at a time, each write up to 1 ms late as a scheduler makes it (a
// fixed pseudo-random sequence: without it writes and transfers could stay
// phase-locked and the fill would only ever be seen in whole blocks).
// Playback starts once the pipe holds the target.
pipe_run simulate(double writer_ppm, int block, double target, double seconds, int rate = 48000) {
    fill_controller c;
    controller_init(c, rate, target);
    const int transfer = rate / 200;
    const double dt = static_cast<double>(transfer) / rate;
    const double write_period = block / (rate * (1 + writer_ppm * 1e-6));
    double fill = 0, next_write = 0.0013, t = 0;
    uint32_t seed = 1;
    auto lateness = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0 * 0.001;
    };
    double next_late = next_write + lateness();
    bool playing = false;
    pipe_run r;
    double settled_sum = 0;
    long settled_count = 0;
    for (; t < seconds; t += dt) {
        while (next_late <= t) {
            fill += block;
            next_write += write_period;
            next_late = next_write + lateness();
        }
        if (!playing && fill < target) continue;
        playing = true;
        const double ratio = controller_update(c, fill, dt);
        fill -= transfer * (1 + ratio * 1e-6);
        r.lowest_fill = std::min(r.lowest_fill, fill);
        r.largest_ratio = std::max(r.largest_ratio, std::fabs(ratio));
        if (t >= 10.0) {
            settled_sum += ratio;
            ++settled_count;
            r.settled_offset_error_ppm = std::max(r.settled_offset_error_ppm, std::fabs(c.integral_ppm - writer_ppm));
            r.settled_fill_error =
                std::max(r.settled_fill_error, std::fabs(controller_smoothed_fill(c) - controller_reference(c)));
        }
        r.final_ratio = ratio;
        r.final_target_error = std::fabs(controller_smoothed_fill(c) - target);
    }
    r.mean_settled_ratio = settled_count > 0 ? settled_sum / static_cast<double>(settled_count) : 0;
    return r;
}

struct settle_case {
    double writer_ppm;
    int block;  // frames per write
};

void PrintTo(const settle_case& k, std::ostream* os) { *os << k.writer_ppm << " ppm, blocks of " << k.block; }

class Settles : public testing::TestWithParam<settle_case> {};

// From 10 s on the smoothed fill stays within a block and 2 ms (96 frames)
// of where the loop holds it, so the latency is steady; the pipe never runs
// dry and the correction never reaches the limit; its mean from then on is
// the writer's clock, within what the fill's bounded wander allows.
//
// The fill is only ever seen at the transfers' instants: while the writer's
// blocks and the transfers keep step, a slip of their phases shows as a
// whole block arriving at once, and the loop answers it like any other
// error. That is why the bound is a block and not a few frames.
TEST_P(Settles, WithinTenSecondsAndHoldsTheFill) {
    const settle_case& k = GetParam();
    const double target = 2400;  // 50 ms
    const double seconds = 120;
    const pipe_run r = simulate(k.writer_ppm, k.block, target, seconds);
    EXPECT_LT(r.settled_fill_error, k.block + 96.0);
    EXPECT_GT(r.lowest_fill, 240.0);
    // A slip of a block of 1024 frames or more is an error the proportional
    // term answers at the limit for a moment; smaller blocks never reach it.
    if (k.block <= 480) {
        EXPECT_LT(r.largest_ratio, kRatioLimitPpm);
    }
    // A fill that moved by at most two blocks over the settled time.
    const double tolerance = 2.0 * (k.block + 96.0) / (48000 * (seconds - 10)) * 1e6 + 5;
    EXPECT_NEAR(r.mean_settled_ratio, k.writer_ppm, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Writers, Settles,
                         testing::Values(settle_case{100, 240}, settle_case{-100, 240}, settle_case{300, 480},
                                         settle_case{-300, 480}, settle_case{300, 1024}, settle_case{-300, 1024},
                                         settle_case{100, 2048}, settle_case{-100, 2048}, settle_case{0, 480}),
                         [](const testing::TestParamInfo<settle_case>& info) {
                             const double p = info.param.writer_ppm;
                             return std::string(p < 0 ? "minus" : "plus") + std::to_string(static_cast<int>(std::fabs(p))) +
                                    "ppm_block" + std::to_string(info.param.block);
                         });

// A writer 1500 ppm off is on the wrong rate: the correction stops at the
// limit and stays there, so the fill is not held.
TEST(FillController, CorrectionIsClampedAtTheLimit) {
    for (double writer : {1500.0, -1500.0}) {
        const pipe_run r = simulate(writer, 480, 2400, 60);
        EXPECT_DOUBLE_EQ(r.largest_ratio, kRatioLimitPpm) << writer;
        EXPECT_DOUBLE_EQ(r.final_ratio, writer > 0 ? kRatioLimitPpm : -kRatioLimitPpm) << writer;
    }
    // The integral does not wind up beyond the limit either: once the writer
    // comes back within range, the loop recovers.
    fill_controller c;
    controller_init(c, 48000, 2400);
    for (int i = 0; i < 20000; ++i) controller_update(c, 2400 + 5000, 0.005);
    EXPECT_LE(std::fabs(c.integral_ppm), kRatioLimitPpm);
}

// At 96000 Hz the gains scale with the rate: the same settling.
TEST(FillController, SettlesAtTheHighRateToo) {
    const pipe_run r = simulate(-300, 960, 4800, 120, 96000);
    EXPECT_LT(r.settled_fill_error, 960 + 192.0);
    EXPECT_GT(r.lowest_fill, 480.0);
    EXPECT_NEAR(r.mean_settled_ratio, -300, 2.0 * (960 + 192.0) / (96000 * 110.0) * 1e6 + 5);
}

}  // namespace
