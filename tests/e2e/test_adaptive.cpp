// Live writers on the computer's clock against a device whose crystal is
// off by +/-100 to +/-1000 ppm (one frame of feedback jitter): with --adaptive the pipe
// is held at its target, so the device plays the writer's tone whole and
// clean, no pipe-short event, no writer drop, at a latency that settles
// within 10 s and then holds within 2 ms; without it the same writers
// are reported: the pipe-short events and the writer's clock the program
// measured. Short runs (20 simulated seconds); the long ones are a soak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "e2e_run.h"
#include "live_run.h"

namespace {

constexpr int kRate = 48000;
constexpr int kRunMs = 20000;

struct live_case {
    const char* name;
    int device_ppm;
    bool adaptive;
    live_writer writer;
};

void PrintTo(const live_case& c, std::ostream* os) { *os << c.name; }

live_result run_live(const live_case& c) {
    live_options o;
    o.writer = c.writer;
    o.device_ppm = c.device_ppm;
    o.adaptive = c.adaptive;
    o.seconds = kRunMs / 1000;
    o.rate = kRate;
    o.profile = 2;
    // The paced writer's blocks are 1 ms: the writer's clock is seen to
    // about one block over the run (see writer_clock.h), so small blocks
    // let a 20 s run tell the offset to tens of ppm.
    o.paced_block_frames = 48;
    o.paced_period_ms = 1.0;
    o.ffmpeg_block_frames = 48;
    o.latency = c.adaptive;
    return run_live_writer(o);
}

class LiveWriter : public testing::TestWithParam<live_case> {};

TEST_P(LiveWriter, AdaptiveHoldsThePipePlainReportsIt) {
    const live_case& c = GetParam();
    const live_result l = run_live(c);
    if (!l.ran) GTEST_SKIP() << l.skipped;
    const e2e_result& r = l.run;
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(l.source_found) << describe(r);
    EXPECT_EQ(r.out.find("PipeWire: "), std::string::npos) << "a pipe run has no graph figures\n" << describe(r);
    ASSERT_TRUE(l.offset_known) << describe(r);
    // The writer's clock against the device's: a device +300 ppm fast sees
    // a writer 300 ppm slow. The pipe is seen when a transfer completes, so
    // the figure is good to about one of the writer's blocks over the run:
    // the paced writer's 1 ms blocks give a few ppm in 20 s (measured within
    // 6 ppm in 13 of 15 runs, 112 ppm off once with the machine loaded).
    // ffmpeg -re, even in 48-frame packets flushed one by one, keeps its own
    // pace only roughly over 20 s (measured 100 to 151 ppm either way).
    // PipeWire's pipe sink writes a graph cycle (1024 frames) at a time,
    // which a 20 s run cannot see through. The soak shows them over minutes.
    RecordProperty("writer_ppm", std::to_string(l.offset_ppm));
    // The paced writer knows when it came late to its own blocks (the
    // machine held it up): what that can move is not held against the
    // program, and the test says which check it left out.
    const bool writer_late = c.writer == live_writer::paced && r.paced.blocks_late > 0;
    const std::string lateness = "the writer itself came late (" + std::to_string(r.paced.blocks_late) +
                                 " blocks more than 2 ms after their time, the latest by " +
                                 std::to_string(r.paced.most_late_ns / 1000000) + " ms)";
    RecordProperty("writer_most_late_ms", std::to_string(r.paced.most_late_ns / 1000000));
    // True when a check that failed is one the writer's lateness explains:
    // then it is said and left out, not failed.
    const auto excused = [&](bool holds, const std::string& what) {
        if (holds || !writer_late) return false;
        std::printf("Note: %s not checked: %s.\n", what.c_str(), lateness.c_str());
        RecordProperty("not_checked", what);
        return true;
    };
    if (c.writer == live_writer::paced) {
        const bool near = std::fabs(l.offset_ppm + c.device_ppm) <= 150.0;
        if (!excused(near, "the writer's clock (measured " + std::to_string(l.offset_ppm) + " ppm)")) {
            EXPECT_NEAR(l.offset_ppm, -c.device_ppm, 150.0) << describe(r);
        }
    } else if (c.writer == live_writer::ffmpeg) {
        // Over 20 s (slower still under a sanitizer: -561 seen for -300) only
        // the sign and the size tell: the right side of zero, within a factor
        // of three; at 0 ppm, nothing beyond the writer's own roughness.
        if (c.device_ppm == 0) {
            EXPECT_LT(std::fabs(l.offset_ppm), 300.0) << describe(r);
        } else {
            EXPECT_GT(-l.offset_ppm / c.device_ppm, 1.0 / 3) << describe(r);
            EXPECT_LT(-l.offset_ppm / c.device_ppm, 3.0) << describe(r);
        }
    }
    if (c.writer == live_writer::paced) {
        EXPECT_TRUE(r.paced.opened);
        EXPECT_GT(r.paced.blocks_written, 10000);
        // (One held up writes its late blocks at once, into a pipe that may
        // not have the room for them all.)
        if (!excused(r.paced.blocks_dropped == 0,
                     "no block dropped (" + std::to_string(r.paced.blocks_dropped) + " were)")) {
            EXPECT_EQ(r.paced.blocks_dropped, 0) << describe(r);
        }
    }
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const std::string pipe_short_text = "no pipe-short event (" + std::to_string(l.pipe_short) + " seen)";
    if (c.adaptive) {
        if (!excused(l.pipe_short == 0, pipe_short_text)) {
            EXPECT_EQ(l.pipe_short, 0) << describe(r);
        }
        // Silence inside the tone is allowed only where the device itself
        // counted late packets (a loaded machine delays the event loop);
        // silence the program inserted is a pipe-short event, checked above.
        // (A writer held up leaves the pipe dry too: that pipe-short silence
        // is excused above and here.)
        if (l.blocks_with_silence > 0 &&
            !excused(r.sim_line("glitches: 0 ") == "",
                     "no silence inside the tone (" + std::to_string(l.blocks_with_silence) + " blocks)")) {
            EXPECT_EQ(r.sim_line("glitches: 0 "), "") << l.blocks_with_silence << " silent blocks\n" << describe(r);
        }
        // The tone, whole and clean from its start to the stop: a dropped,
        // repeated or misaligned frame, or a gap, would show as a residual
        // far above this in its 20 ms block.
        EXPECT_GT(l.audible_frames, 15L * kRate) << describe(r);
        EXPECT_GT(l.blocks, 700);
        // (The converter leaves the tone at -80 to -137 dB in a block,
        // PipeWire's float path at -78 to -95; a misaligned frame is near
        // 0 dB, a lost one about -40.)
        const double clean_db = -60.0;
        EXPECT_LT(l.worst_block_db, clean_db) << "worst block " << l.worst_block_db << " dB of " << l.blocks;
        // The latency from the writer's timeline to the play-out settles
        // within 10 s and stays within 2 ms of where it settled: from 10 s
        // on, no more than one play-out stamp in a hundred further off (a
        // paced writer held up between its write and its own stamp makes a
        // lone one). A loaded machine that holds up the event loop moves
        // the device's own queue (the play-out, not the program's fill):
        // the check stands where the device played no late packet and no
        // packet went out without feedback (no underrun).
        ASSERT_TRUE(l.latency.measured) << describe(r);
        RecordProperty("latency_settle_s", std::to_string(l.latency.settle_s));
        RecordProperty("latency_outside_after_10s", std::to_string(l.latency.outside_after_10s));
        const bool latency_held = l.latency.outside_after_10s <= l.latency.samples / 100;
        if (r.sim_line("glitches: 0 ") != "" && r.out.find(" 0 underruns,") != std::string::npos &&
            !excused(latency_held, "the latency held within 2 ms (" + std::to_string(l.latency.outside_after_10s) +
                                       " of " + std::to_string(l.latency.samples) + " stamps outside)")) {
            EXPECT_LE(l.latency.outside_after_10s, l.latency.samples / 100)
                << "of " << l.latency.samples << " stamps, worst " << l.latency.worst_after_10s_ms << " ms off, settled after "
                << l.latency.settle_s << " s\n" << describe(r);
        }
    } else if (c.device_ppm > 0) {
        // A device faster than the writer drains the pipe: silence inserted
        // again and again, now counted.
        EXPECT_GT(l.pipe_short, 0) << describe(r);
    } else {
        // A device slower than the writer: the pipe fills and never runs dry,
        // unless the writer itself was held up for longer than it was ahead.
        if (!excused(l.pipe_short == 0, pipe_short_text)) {
            EXPECT_EQ(l.pipe_short, 0) << describe(r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, LiveWriter,
                         testing::Values(live_case{"paced_adaptive_plus300", 300, true, live_writer::paced},
                                         live_case{"paced_adaptive_minus300", -300, true, live_writer::paced},
                                         live_case{"paced_adaptive_plus100", 100, true, live_writer::paced},
                                         live_case{"ffmpeg_adaptive_plus300", 300, true, live_writer::ffmpeg},
                                         live_case{"ffmpeg_adaptive_minus300", -300, true, live_writer::ffmpeg},
                                         // PipeWire's pipe sink (pw-play into it) on a private
                                         // headless PipeWire with WirePlumber.
                                         live_case{"pipe_sink_adaptive_plus300", 300, true, live_writer::pipe_sink},
                                         live_case{"pipe_sink_adaptive_minus300", -300, true, live_writer::pipe_sink},
                                         // +1000 ppm drains 960 frames in the 20 s, more than
                                         // the writer can be ahead at its start (a block and
                                         // a transfer), so the pipe surely runs dry.
                                         live_case{"paced_plain_plus1000", 1000, false, live_writer::paced},
                                         live_case{"paced_plain_minus1000", -1000, false, live_writer::paced}),
                         [](const testing::TestParamInfo<live_case>& info) { return info.param.name; });

}  // namespace

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A writer that runs ahead (a file read as fast as the pipe takes it) keeps
// the pipe full with --adaptive: the program says so once in a run, however
// long the pipe stays full, and plays on.
TEST(AdaptiveNotices, WriterRunningAheadIsReportedOnce) {
    e2e_options o;
    o.scenario = "feedback_jitter=1,signal_at=9000";
    o.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--adaptive"};
    o.writer = pipe_writer::continuous;
    o.frames = 48000 * 20;  // more than the run plays: the pipe never empties
    o.want_trace = false;
    const e2e_result r = run_brindlecast(o);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "The writer runs ahead of the device"), 1u) << describe(r);
    EXPECT_NE(r.out.find("Drop --adaptive for bit-exact playback."), std::string::npos) << describe(r);
    EXPECT_NE(r.sim_line("result: clean"), "") << describe(r);
}

// A writer 5000 ppm off the device (the wrong rate, not another crystal):
// the correction stops at its limit and the program says so once, with the
// clock it measured, in either direction.
TEST(AdaptiveNotices, AWriterBeyondTheLimitIsSaidOnce) {
    for (const int device_ppm : {5000, -5000}) {
        live_options o;
        o.seconds = 15;
        o.device_ppm = device_ppm;
        o.paced_block_frames = 48;
        o.paced_period_ms = 1.0;
        const live_result l = run_live_writer(o);
        ASSERT_TRUE(l.ran) << l.skipped;
        ASSERT_TRUE(l.run.exited) << describe(l.run);
        EXPECT_EQ(l.run.exit_status, 0) << describe(l.run);
        EXPECT_EQ(count_of(l.run.out, "beyond the +/-1000 ppm the conversion follows"), 1u) << describe(l.run);
        const size_t at = l.run.out.find("The writer's clock is ");
        ASSERT_NE(at, std::string::npos) << describe(l.run);
        const double said = std::strtod(l.run.out.c_str() + at + 22, nullptr);
        EXPECT_NEAR(said, -device_ppm, 500.0) << describe(l.run);
        EXPECT_NE(l.run.out.find(device_ppm > 0 ? "run dry again and again" : "fill up"), std::string::npos) << describe(l.run);
    }
}

// A live writer never fills the pipe: no such notice.
TEST(AdaptiveNotices, LiveWriterIsNotReportedAhead) {
    live_options o;
    o.seconds = 8;
    const live_result l = run_live_writer(o);
    ASSERT_TRUE(l.ran) << l.skipped;
    ASSERT_TRUE(l.run.exited) << describe(l.run);
    EXPECT_EQ(count_of(l.run.out, "The writer runs ahead"), 0u) << describe(l.run);
}

// Stale data that ends part-way into a frame (a writer was writing before
// the start) is said, with how far into the frame; the stream played is
// still frame-aligned (the counter whole from the first frame after the
// stale ones). Stale data of whole frames is not worth a word.
TEST(AdaptiveNotices, StartOffTheFrameBoundaryIsSaid) {
    struct stale_case {
        int bytes;
        const char* notice;  // nullptr: none
    };
    for (const stale_case c : {stale_case{4096 * 3 + 5, "ended 5 byte(s) into a frame"},
                               stale_case{4096 * 3 + 1, "ended 1 byte(s) into a frame"},
                               stale_case{4096 * 3, nullptr}}) {
        e2e_options o;
        o.scenario = "feedback_invalid_until=300,signal_at=1200:SIGINT";
        o.stale_bytes = c.bytes;
        o.writer = pipe_writer::continuous;
        o.pipe_bytes = 1 << 20;
        o.frames = 24000;
        const e2e_result r = run_brindlecast(o);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(count_of(r.out, "The writer was already writing before the start"), c.notice ? 1u : 0u)
            << c.bytes << "\n" << describe(r);
        if (c.notice != nullptr) {
            EXPECT_NE(r.out.find(c.notice), std::string::npos) << describe(r);
        }
        const int64_t first = c.bytes / 6 + 1;
        const counter_check check = check_counter_capture(r.capture.frames, first);
        EXPECT_TRUE(check.ok) << c.bytes << "\n" << describe(check);
        EXPECT_EQ(check.audio_frames, 24000 - (first - 1)) << describe(check);
    }
}

}  // namespace
