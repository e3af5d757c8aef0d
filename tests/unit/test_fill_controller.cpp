// The fill controller against a simulated pipe, as the adaptive source
// drives it: a writer on its own clock makes its frames steadily and
// writes them in blocks; the pipe is looked at every feedback interval and
// at each 5 ms transfer (writer_arrivals), the loop sees the frames in
// hand and holds them at the target (or a block and two transfers), after
// a minute following the writer's clock fitted from its writes
// (write_times), and
// the device takes each transfer through the converter at the ratio the
// loop asks for. Simulated time only, in steps of 1 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sources/adaptive_source.h"
#include "sources/fill_controller.h"
#include "sources/write_times.h"
#include "sources/writer_arrivals.h"

namespace {

struct pipe_run {
    double latency_wander = 0;        // largest |latency - settled latency| from 10 s after the start on, in frames
    double settled_latency = 0;       // the median of the last quarter
    long short_reads = 0;             // transfers the pipe could not fill once playing
    double largest_ratio = 0;         // largest |correction| seen
    double final_ratio = 0;
    double mean_settled_ratio = 0;    // the correction's mean from 10 s on
    int rhythm = 0;                   // the writer's rhythm the looks learned
    int held = 0;                     // the fill held at the end
    double tail_ratio_mean = 0;       // the correction over the last 120 s: its mean
    double tail_ratio_sd = 0;         // and its standard deviation
};

// How late each block is written beyond when its last frame is made.
struct lateness_pattern {
    double spread_s = 0.0;   // a triangle from 0 to this and back ...
    double period_s = 6.4;   // ... over this (a network player's bunches)
};

// The writer's clock is writer_ppm off the device's; each block is written
// when its last frame is made, up to 1 ms late as a scheduler makes it (a
// fixed pseudo-random sequence). The latency is the writer's frames made
// less the frames taken from the pipe, at each transfer.
pipe_run simulate(double writer_ppm, int block, double target, double seconds, int rate = 48000, int look_ms = 2,
                  lateness_pattern pattern = {}) {
    fill_controller c;
    controller_init(c, rate, target);
    int64_t pipe = 0;             // whole frames waiting
    writer_arrivals arrivals;
    arrivals_init(arrivals, rate);
    // The writer's clock from its writes, as the adaptive source keeps it.
    write_times writes;
    write_times_init(writes, rate);
    int64_t written = 0, fitted = 0;
    auto look = [&](int64_t ns, double t) {
        const int64_t last = arrivals.last_write_ns;
        arrivals_look(arrivals, pipe, ns);
        if (arrivals.last_write_ns != last) note_write(writes, t * rate, static_cast<double>(written));
    };
    const int transfer = rate / 200;
    const double writer_rate = rate * (1 + writer_ppm * 1e-6);
    const double write_period = block / writer_rate;
    uint32_t seed = 1;
    double due = 0;
    auto lateness = [&] {
        seed = seed * 1664525u + 1013904223u;
        const double x = due / pattern.period_s - std::floor(due / pattern.period_s);
        return (seed >> 8) / 16777216.0 * 0.001 + pattern.spread_s * (1.0 - std::fabs(2.0 * x - 1.0));
    };
    double next_write = write_period + 0.0013, next_late = next_write + lateness();
    int64_t taken = 0;            // frames taken from the pipe, played or dropped
    double consumed = 0;          // the converter's exact input position
    bool playing = false;
    int32_t held = 0;
    double start = -1;
    pipe_run r;
    std::vector<double> t_s, latency, ratio_tail;
    double settled_sum = 0;
    long settled_count = 0;
    for (int ms = 1; ms <= seconds * 1000; ++ms) {
        const double t = ms / 1000.0;
        const int64_t ns = static_cast<int64_t>(ms) * 1000000;
        while (next_late <= t) {
            pipe += block;
            written += block;
            next_write += write_period;
            due = next_write;
            next_late = std::max(next_late, next_write + lateness());
        }
        if (ms % look_ms == 0) look(ns, t);
        if (ms % 5 != 0) continue;
        look(ns, t);
        double clock_ppm = 0;
        if (writes.points_added != fitted && writer_clock_from_writes(writes, kWriterClockLeadSeconds, clock_ppm))
            controller_follow_clock(c, clock_ppm);
        fitted = writes.points_added;
        if (!playing) held = adaptive_held_fill(held, static_cast<int32_t>(target), arrivals_rhythm(arrivals), transfer);
        const double hold = held;
        double in_hand = static_cast<double>(pipe) + (consumed - static_cast<double>(taken)) + arrivals_unwritten(arrivals, ns);
        if (!playing) {
            if (pipe < hold) continue;
            const int64_t drop = std::clamp<int64_t>(static_cast<int64_t>(in_hand - hold), 0, pipe);
            pipe -= drop;
            taken += drop;
            consumed += static_cast<double>(drop);
            in_hand -= static_cast<double>(drop);
            arrivals_taken(arrivals, drop);
            controller_restart(c, hold);
            playing = true;
            start = t;
        }
        const double ratio = controller_update(c, in_hand, 0.005);
        latency.push_back(writer_rate * t - consumed);
        t_s.push_back(t - start);
        consumed += transfer * (1 + ratio * 1e-6);
        const int64_t want = static_cast<int64_t>(std::ceil(consumed)) - taken;
        if (want > pipe) ++r.short_reads;
        const int64_t got = std::min(want, pipe);
        pipe -= got;
        taken += got;
        arrivals_taken(arrivals, got);
        r.largest_ratio = std::max(r.largest_ratio, std::fabs(ratio));
        if (t - start >= 10.0) {
            settled_sum += ratio;
            ++settled_count;
        }
        r.final_ratio = ratio;
        if (t > seconds - 120) ratio_tail.push_back(ratio);
    }
    for (double v : ratio_tail) r.tail_ratio_mean += v / static_cast<double>(ratio_tail.size());
    for (double v : ratio_tail) r.tail_ratio_sd += (v - r.tail_ratio_mean) * (v - r.tail_ratio_mean) / static_cast<double>(ratio_tail.size());
    r.tail_ratio_sd = std::sqrt(r.tail_ratio_sd);
    r.rhythm = arrivals_rhythm(arrivals);
    r.held = held;
    r.mean_settled_ratio = settled_count > 0 ? settled_sum / static_cast<double>(settled_count) : 0;
    if (latency.empty()) return r;
    std::vector<double> tail(latency.begin() + static_cast<long>(latency.size() * 3 / 4), latency.end());
    std::nth_element(tail.begin(), tail.begin() + static_cast<long>(tail.size() / 2), tail.end());
    r.settled_latency = tail[tail.size() / 2];
    for (size_t i = 0; i < latency.size(); ++i)
        if (t_s[i] >= 10.0) r.latency_wander = std::max(r.latency_wander, std::fabs(latency[i] - r.settled_latency));
    return r;
}

struct settle_case {
    double writer_ppm;
    int block;    // frames per write
    int look_ms;  // the feedback interval
};

void PrintTo(const settle_case& k, std::ostream* os) {
    *os << k.writer_ppm << " ppm, blocks of " << k.block << ", looks every " << k.look_ms << " ms";
}

class Settles : public testing::TestWithParam<settle_case> {};

// From 10 s after the start on, the latency stays within 2 ms (96 frames)
// of where it settles, whatever the writer's block: the frames in hand do
// not move with the block's phase. The pipe never runs dry, and the mean
// correction is the writer's clock. Looking only every 5 ms (the largest
// profiles) the writes are placed to 5 ms: within 2.5 ms then.
TEST_P(Settles, WithinTenSecondsAndHoldsTheLatency) {
    const settle_case& k = GetParam();
    const double target = 2400;  // 50 ms
    const double seconds = 120;
    const pipe_run r = simulate(k.writer_ppm, k.block, target, seconds, 48000, k.look_ms);
    EXPECT_LT(r.latency_wander, k.look_ms <= 2 ? 96.0 : 120.0);
    EXPECT_EQ(r.short_reads, 0);
    EXPECT_LT(r.largest_ratio, kRatioLimitPpm);
    // A latency steady to 2 ms over the settled 110 s: the mean is the clock to ~20 ppm.
    EXPECT_NEAR(r.mean_settled_ratio, k.writer_ppm, 2.0 * 96 / (48000 * (seconds - 10)) * 1e6 + 5);
    // The latency the loop settles at: the held fill and half a transfer
    // on average, give or take the time between two looks. The fill held:
    // the target, or the writer's rhythm (the block, or the longest wait
    // between writes: a block and up to 1 ms late, seen up to a look late)
    // and one to three transfers.
    EXPECT_GE(r.rhythm, k.block);
    EXPECT_LE(r.rhythm, k.block + 48 * (1 + k.look_ms));
    if (r.held > target) {
        EXPECT_GE(r.held, r.rhythm + 240);
        EXPECT_LE(r.held, r.rhythm + 720);
    } else {
        EXPECT_EQ(r.held, target);
    }
    EXPECT_NEAR(r.settled_latency, r.held + 120, 48.0 * k.look_ms + 24);
}

INSTANTIATE_TEST_SUITE_P(Writers, Settles,
                         testing::Values(settle_case{100, 240, 2}, settle_case{-100, 240, 2}, settle_case{300, 480, 2},
                                         settle_case{-300, 480, 2}, settle_case{300, 1024, 2}, settle_case{-300, 1024, 2},
                                         settle_case{100, 2048, 2}, settle_case{-100, 2048, 2}, settle_case{0, 480, 2},
                                         // ffmpeg's 32 KiB writes: the held fill rises above the target.
                                         settle_case{300, 5461, 2}, settle_case{-300, 480, 5}, settle_case{300, 1024, 1}),
                         [](const testing::TestParamInfo<settle_case>& info) {
                             const double p = info.param.writer_ppm;
                             return std::string(p < 0 ? "minus" : "plus") + std::to_string(static_cast<int>(std::fabs(p))) +
                                    "ppm_block" + std::to_string(info.param.block) + "_look" +
                                    std::to_string(info.param.look_ms) + "ms";
                         });

// The ratio follows the writer's clock, not its blocks: a network player's
// 4096-frame blocks, written up to 120 ms late in bunches over 6.4 s, and
// one-second blocks, move the frames in hand by thousands of frames; once
// the loop follows the clock fitted from the writes, the correction's mean
// over the last two minutes of ten is the writer's clock within 20 ppm and
// its standard deviation under 20 ppm (under 5 ppm: the fill's term is slow).
TEST(FillController, TheRatioFollowsTheClockNotTheBlocks) {
    struct ratio_case {
        double ppm;
        int block;
        lateness_pattern late;
        double target;
    };
    for (const ratio_case& k : {ratio_case{300, 4096, {0.120, 6.4}, 12000}, ratio_case{-300, 4096, {0.120, 6.4}, 12000},
                                ratio_case{0, 4096, {0.120, 6.4}, 12000}, ratio_case{-300, 48000, {}, 50000},
                                ratio_case{300, 480, {}, 3072}}) {
        const pipe_run r = simulate(k.ppm, k.block, k.target, 600, 48000, 2, k.late);
        EXPECT_NEAR(r.tail_ratio_mean, k.ppm, 20.0) << k.ppm << " ppm, blocks of " << k.block;
        EXPECT_LT(r.tail_ratio_sd, 5.0) << k.ppm << " ppm, blocks of " << k.block;
        EXPECT_EQ(r.short_reads, 0) << k.ppm << " ppm, blocks of " << k.block;
    }
}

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
    EXPECT_LT(r.latency_wander, 192.0);
    EXPECT_EQ(r.short_reads, 0);
    EXPECT_NEAR(r.mean_settled_ratio, -300, 2.0 * 192 / (96000 * 110.0) * 1e6 + 5);
}

}  // namespace
