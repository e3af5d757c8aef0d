// The writer's clock from the moments it writes, on a simulated timeline:
// the device's frames at each write seen against every frame written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sources/write_times.h"

namespace {

constexpr int kRate = 48000;

struct writer {
    double ppm;
    int block;             // frames a write
    double seen_late_s;    // each write seen up to this late (uniformly, a loaded machine's looks)
    double stall_at_s;     // a stall that skips what it missed (0: none) ...
    double stall_s;        // ... this long
};

// Ten minutes of the writer; the figure the writes give.
bool figure(const writer& w, double& ppm) {
    write_times t;
    write_times_init(t, kRate);
    const double period = w.block / (kRate * (1 + w.ppm * 1e-6));
    uint32_t seed = 3;
    double written = 0;
    for (double at = period; at < 600; at += period) {
        if (w.stall_s > 0 && at >= w.stall_at_s && at < w.stall_at_s + w.stall_s) continue;
        written += w.block;
        seed = seed * 1664525u + 1013904223u;
        const double seen = at + (seed >> 8) / 16777216.0 * w.seen_late_s;
        note_write(t, seen * kRate, written);
    }
    return writer_clock_from_writes(t, kWriterClockLeadSeconds, ppm);
}

// Whatever the blocks, the lateness of the looks that date them and a
// stall: the figure is the writer's clock to a ppm or two.
TEST(WriteTimes, TheClockOfTheWritesWhateverTheBlocksAndALateLook) {
    const writer writers[] = {
        {300, 480, 0.002, 0, 0},          // 10 ms blocks, looks every 2 ms
        {-300, 48000, 0.010, 0, 0},       // one-second blocks, seen up to 10 ms late
        {300, 4096, 0.010, 0, 0},         // a network player's blocks
        {-300, 480, 0.002, 200, 2},       // a 2 s stall that skipped its audio
        {100, 48000, 0.010, 300, 5},      // one-second blocks, a 5 s stall
    };
    for (const writer& w : writers) {
        double ppm = 0;
        ASSERT_TRUE(figure(w, ppm)) << w.ppm << " " << w.block;
        EXPECT_NEAR(ppm, w.ppm, 2.0) << "blocks of " << w.block << ", stall " << w.stall_s;
    }
}

// Not before a minute of writing: a figure from less would lead the loop astray.
TEST(WriteTimes, NoFigureBeforeAMinuteOfWriting) {
    write_times t;
    write_times_init(t, kRate);
    double written = 0, ppm = 0;
    for (int i = 1; i <= 50 * 100; ++i) {
        written += 480;
        note_write(t, i * 480.0, written);
    }
    EXPECT_FALSE(writer_clock_from_writes(t, kWriterClockLeadSeconds, ppm));
    for (int i = 50 * 100 + 1; i <= 70 * 100; ++i) {
        written += 480;
        note_write(t, i * 480.0, written);
    }
    ASSERT_TRUE(writer_clock_from_writes(t, kWriterClockLeadSeconds, ppm));
    EXPECT_NEAR(ppm, 0.0, 0.01);
}

}  // namespace
