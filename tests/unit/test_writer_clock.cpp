// The writer's clock as the playback path measures it, fed as the plain
// source feeds it: every 5 ms transfer takes what the pipe holds (up to the
// transfer), and the pipe's fill is what the writer has written less what
// was taken. The writer runs on its own clock and writes in blocks, late by
// a scheduler's or a network's jitter, stalls, catches up or ends; only the
// stretches it was writing may enter the figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "stream/rate_tables.h"
#include "stream/stream_types.h"
#include "stream/writer_clock.h"

namespace {

constexpr int kRate = 48000;
constexpr int kTransfer = 240;

struct clock_feed {
    std::unique_ptr<stream_state> state = std::make_unique<stream_state>();
    double now_s = 0;
    double next_write_s = 0;  // when the next block is due on the writer's clock
    int64_t pipe = 0;
    uint32_t seed = 7;

    clock_feed() {
        clear_stream_state(*state);
        state->settings.config = find_rate_config(kRate);
        state->input.capacity_bytes = 6 << 20;
    }
    double jitter(double most_s) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0 * most_s;
    }
    // Runs for `seconds` of device time; the writer (ppm off the device)
    // writes `block` frames when each is due plus up to `late_s`, unless
    // `writing` says it is not writing now.
    void run(double seconds, double writer_ppm, int block, double late_s, const std::function<bool(double)>& writing = nullptr) {
        const double period = block / (kRate * (1 + writer_ppm * 1e-6));
        const double end = now_s + seconds;
        double due_late = next_write_s + jitter(late_s);
        while (now_s < end) {
            now_s += static_cast<double>(kTransfer) / kRate;
            while (due_late <= now_s) {
                if (writing == nullptr || writing(next_write_s)) pipe += block;
                next_write_s += period;
                due_late = std::max(due_late, next_write_s + jitter(late_s));
            }
            const int taken = static_cast<int>(std::min<int64_t>(pipe, kTransfer));
            pipe -= taken;
            note_source_transfer(*state, kTransfer, taken, taken, static_cast<int>(pipe));
        }
    }
    writer_activity activity() const { return state->writer_clock.activity; }
};

// A writer on time in 10 ms blocks and one in 4096-frame blocks that come
// up to 120 ms late (a network client's): over ten minutes the figure is
// the writer's clock within 20 ppm.
TEST(WriterClock, ReadsTheWritersClockThroughItsJitter) {
    for (const double ppm : {300.0, -300.0, 0.0}) {
        clock_feed steady;
        steady.run(600, ppm, 480, 0.001);
        ASSERT_TRUE(steady.state->source_offset_known);
        EXPECT_NEAR(steady.state->source_offset_ppm, ppm, 20.0) << "10 ms blocks";
        clock_feed bursty;
        // The device a little faster than the writer's average, so the pipe
        // runs dry between late blocks as a plain pipe does.
        bursty.run(600, ppm, 4096, 0.120);
        ASSERT_TRUE(bursty.state->source_offset_known);
        EXPECT_NEAR(bursty.state->source_offset_ppm, ppm, 20.0) << "4096-frame blocks, 120 ms late";
    }
}

// The figure is good to about a block over the span it covers (the pipe
// is seen only at the transfers); over a minute of 10 ms blocks the fit
// comes within a few tens of ppm (one block is 167 ppm of a minute).
constexpr double kMinuteTolerance = 60.0;
double one_block_ppm(int block, double seconds) { return 1e6 * block / (seconds * kRate); }

// A stall never enters the fit: while the writer gives nothing it is
// "stalled" and the figure stands; when it writes again, whether it skips
// what it missed or catches it up in one burst, the figure stays its clock.
TEST(WriterClock, AStallNeverEntersTheFigure) {
    for (const bool catches_up : {false, true}) {
        clock_feed f;
        f.run(60, -300, 480, 0.001);
        ASSERT_TRUE(f.state->source_offset_known);
        EXPECT_NEAR(f.state->source_offset_ppm, -300, kMinuteTolerance);
        EXPECT_EQ(f.activity(), writer_activity::writing);
        const double stall_from = f.next_write_s, stall_to = stall_from + 2.0;
        // Skipped: nothing written for the 2 s. Caught up: the blocks due in
        // the stall all come at its end.
        if (catches_up) {
            f.run(2.0, -300, 480, 0.001, [&](double) { return false; });
            const int64_t missed = static_cast<int64_t>(std::lround(2.0 * kRate * (1 - 300e-6) / 480)) * 480;
            EXPECT_EQ(f.activity(), writer_activity::stalled);
            EXPECT_NEAR(f.state->source_offset_ppm, -300, kMinuteTolerance) << "during the stall";
            f.pipe += missed;
        } else {
            f.run(2.0, -300, 480, 0.001, [&](double due) { return due < stall_from || due >= stall_to; });
            EXPECT_EQ(f.activity(), writer_activity::stalled);
            EXPECT_NEAR(f.state->source_offset_ppm, -300, kMinuteTolerance) << "during the stall";
        }
        for (int s = 0; s < 60; ++s) {
            f.run(1, -300, 480, 0.001);
            EXPECT_NEAR(f.state->source_offset_ppm, -300, kMinuteTolerance) << s << " s after the stall, caught up: " << catches_up;
        }
        EXPECT_EQ(f.activity(), writer_activity::writing);
    }
}

// A writer slower than the device leaves the pipe empty for a while before
// each block: those pauses are its pace, not stalls.
TEST(WriterClock, ASlowWritersPausesAreItsPace) {
    clock_feed f;
    f.run(120, -1000, 480, 0.001);  // 10 ms blocks, the pipe dry for a while before each
    ASSERT_TRUE(f.state->source_offset_known);
    EXPECT_NEAR(f.state->source_offset_ppm, -1000, kMinuteTolerance);
    // One-second blocks, up to 300 ms late: each wait is longer than a
    // stall's threshold, but its block brings what the wait lasted.
    clock_feed big;
    big.run(600, -1000, 48000, 0.3);
    ASSERT_TRUE(big.state->source_offset_known);
    EXPECT_NEAR(big.state->source_offset_ppm, -1000, one_block_ppm(48000, 600));
    EXPECT_EQ(big.state->writer_clock.stretches, 1u);
}

// The writer closes the pipe: "ended", and the figure it had stays.
TEST(WriterClock, TheEndIsSaidAndNeverEntersTheFigure) {
    clock_feed f;
    f.run(60, 300, 480, 0.001);
    ASSERT_TRUE(f.state->source_offset_known);
    const double before = f.state->source_offset_ppm;
    f.state->input.phase = input_phase::stream_start;  // end of file: the next bytes start a new stream
    f.run(10, 300, 480, 0.001, [](double) { return false; });
    EXPECT_EQ(f.activity(), writer_activity::ended);
    EXPECT_DOUBLE_EQ(f.state->source_offset_ppm, before);
}

// The completions that take the readings are seen late (a loaded machine,
// a sanitizer build): the device has gone on by then, and the writer too.
// Seen late by more than the queue holds, the queue ran dry: the device
// played silence for a time that no count of frames holds, the transfers
// queued behind it are seen at once, and those sent after it play that much
// later. The figure is the writer's clock all the same: each reading is
// placed where the device is (the frames asked for less those queued ahead
// of it, less its lateness, as the completions' schedule tells), a dry
// queue closes the stretch, and the next opens once the schedule is known
// again. The writer writes 1 ms blocks, as the live-writer tests' do, so a
// stretch of seconds places it well.
TEST(WriterClock, CompletionsSeenLateOrAQueueRunDryMoveNothing) {
    constexpr double kTransferS = static_cast<double>(kTransfer) / kRate;
    constexpr int kInFlight = 4;  // the completing transfer and the 3 queued ahead of it
    constexpr double kQueueS = (kInFlight - 1) * kTransferS;
    constexpr int kBlock = 48;
    struct lateness {
        const char* name;
        double (*late_s)(int transfer, double t);  // how late completion `transfer` is seen, t its due time
    };
    const lateness cases[] = {
        {"on time", [](int, double) { return 0.0; }},
        // Later and later, to 14 ms (the queue holds 15): a trend, which a
        // fit of the frames asked for reads as the writer ahead.
        {"later and later", [](int, double t) { return std::min(t, 70.0) / 70.0 * 0.014; }},
        {"now and then 2 to 12 ms late", [](int k, double) { return (k * 7919 % 11) * 0.001 + (k % 3 == 0 ? 0.002 : 0.0); }},
        // Every 4 s one completion 40 ms late: the queue dry for 25 ms.
        {"a dry queue every 4 s", [](int k, double) { return k % 800 == 400 ? 0.040 : 0.0; }},
    };
    for (const lateness& c : cases) {
        for (const double ppm : {-300.0, 300.0}) {
            clock_feed f;
            const double period = kBlock / (kRate * (1 + ppm * 1e-6));
            double due = 0, next_write = period, last_seen = 0, shift = 0;
            int shift_at = -1;
            int relearning = 1;  // the run's first completion starts the schedule
            int64_t pipe = 0;
            for (int k = 0; due < 70.0; ++k) {
                due += kTransferS + (k == shift_at ? shift : 0.0);
                // Seen in order, each half a millisecond after the last at
                // least (the handler's own time: the writer goes on meanwhile).
                const double seen = std::max(due + c.late_s(k, due), last_seen + 0.0005);
                last_seen = seen;
                while (next_write <= seen) {
                    pipe += kBlock;
                    next_write += period;
                }
                const double late = seen - due;
                // While the schedule is learnt again the completions say nothing of their lateness.
                f.state->device_unplaced = relearning > 0;
                f.state->device_ahead_frames = (relearning > 0 ? kQueueS : kQueueS - late) * kRate;
                if (relearning > 0) {
                    --relearning;
                } else if (late > kQueueS) {
                    // What is sent now plays that much later than its turn;
                    // the transfers ahead of it come back at once.
                    ++f.state->queue_dry_count;
                    shift = late - kQueueS;
                    shift_at = k + kInFlight;
                    relearning = kInFlight;
                }
                const int taken = static_cast<int>(std::min<int64_t>(pipe, kTransfer));
                pipe -= taken;
                note_source_transfer(*f.state, kTransfer, taken, taken, static_cast<int>(pipe));
            }
            ASSERT_TRUE(f.state->source_offset_known) << c.name;
            EXPECT_NEAR(f.state->source_offset_ppm, ppm, 20.0) << c.name;
        }
    }
}

// Without the adaptive source a writer that keeps the pipe full waits for
// the device: its time is not measured (the clock seen would be the
// device's), and the line leaves the figure out. "Full" in the stream's own
// frames: a 128 KiB pipe holds 21845 packed 24-bit frames but 16384 of
// 4-byte samples.
TEST(WriterClock, APipeKeptFullIsNotMeasuredInEveryFormat) {
    for (const sample_format format : {sample_format::s24_3le, sample_format::s24_le, sample_format::s16_le,
                                       sample_format::s32_le, sample_format::float_le}) {
        clock_feed f;
        f.state->input.format = format;
        f.state->input.capacity_bytes = 131072;
        const int full = 131072 / format_frame_bytes(format) - 100;
        for (int i = 0; i < 200 * 30; ++i) note_source_transfer(*f.state, kTransfer, kTransfer, kTransfer, full);
        EXPECT_EQ(f.activity(), writer_activity::held) << format_name(format);
        EXPECT_FALSE(f.state->source_offset_known) << format_name(format);
    }
}

}  // namespace
