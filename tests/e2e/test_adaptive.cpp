// Live writers on the computer's clock against a device whose crystal is
// off by +/-100 to +/-1000 ppm (one frame of feedback jitter): with --adaptive the pipe
// is held at its target, so the device plays the writer's tone whole and
// clean, no pipe-short event, no writer drop; without it the same writers
// are reported: the pipe-short events and the writer's clock the program
// measured. Short runs (20 simulated seconds); the long ones are a soak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "e2e_run.h"
#include "tone_check.h"

namespace {

constexpr int kRate = 48000;
constexpr int kRunMs = 20000;

// The "Source: ..." line the program prints as the run ends.
struct source_line {
    bool found = false;
    long pipe_short = -1;
    bool offset_known = false;
    double offset_ppm = 0;
};

source_line read_source_line(const std::string& out) {
    source_line s;
    const size_t at = out.rfind("Source: Pipe-short: ");
    if (at == std::string::npos) return s;
    s.found = true;
    s.pipe_short = std::strtol(out.c_str() + at + 20, nullptr, 10);
    const size_t w = out.find("Writer: ", at);
    if (w != std::string::npos && out.compare(w + 8, 9, "measuring") != 0) {
        s.offset_known = true;
        s.offset_ppm = std::strtod(out.c_str() + w + 8, nullptr);
    }
    return s;
}

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct live_case {
    const char* name;
    int device_ppm;
    bool adaptive;
    bool ffmpeg;  // ffmpeg -re in place of the paced writer
};

void PrintTo(const live_case& c, std::ostream* os) { *os << c.name; }

e2e_result run_live(const live_case& c) {
    e2e_options o;
    o.scenario = "rate_ppm=" + std::to_string(c.device_ppm) + ",feedback_jitter=1,signal_at=" + std::to_string(kRunMs);
    o.args = {"-r", std::to_string(kRate), "-p", "2", "--pipe", "{pipe}", "--minimal-log"};
    if (c.adaptive) o.args.push_back("--adaptive");
    if (c.ffmpeg) {
        o.writer = pipe_writer::command;
        o.writer_command =
            "ffmpeg -nostdin -loglevel error -re -f lavfi -i 'aevalsrc=0.5*sin(2*PI*1000*t):s=48000:c=stereo:d=60' "
            "-f s24le -ar 48000 -y {pipe}";
    } else {
        o.writer = pipe_writer::paced;
        o.paced_block_frames = 480;
        o.paced_period_ms = 10.0;
    }
    o.want_trace = false;
    o.timeout_ms = 90000;
    return run_brindlecast(o);
}

class LiveWriter : public testing::TestWithParam<live_case> {};

TEST_P(LiveWriter, AdaptiveHoldsThePipePlainReportsIt) {
    const live_case& c = GetParam();
    if (c.ffmpeg && !have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const e2e_result r = run_live(c);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    const source_line s = read_source_line(r.out);
    ASSERT_TRUE(s.found) << describe(r);
    ASSERT_TRUE(s.offset_known) << describe(r);
    // The writer's clock against the device's: a device +300 ppm fast sees
    // a writer 300 ppm slow. The figure is the last 10 s of a 20 s run, and
    // in both modes the fill is still on the move then (the plain pipe
    // draining to empty or filling, the adaptive loop pulling it to its
    // target: a slow loop, so the writer's blocks do not modulate the pitch);
    // the fill is smoothed over a second to see through the writer's blocks,
    // and that lag weighs in. So the figure tells 100 from 300 from 1000 ppm
    // and the sign, no finer.
    EXPECT_NEAR(s.offset_ppm, -c.device_ppm, 150.0) << describe(r);
    if (!c.ffmpeg) {
        EXPECT_TRUE(r.paced.opened);
        EXPECT_GT(r.paced.blocks_written, 1000);
        EXPECT_EQ(r.paced.blocks_dropped, 0) << describe(r);
    }
    ASSERT_TRUE(r.capture.ok) << describe(r);
    if (c.adaptive) {
        EXPECT_EQ(s.pipe_short, 0) << describe(r);
        EXPECT_NE(r.sim_line("result: clean"), "") << describe(r);
        // The tone, whole and clean from its start to the stop: a dropped,
        // repeated or misaligned frame, or a gap, would show as a residual
        // far above this in its 20 ms block.
        const tone_check t = check_tone(r.capture.frames, kRate, 1000.0, kRate / 2, kRate / 50);
        EXPECT_GT(t.audible_frames, 15L * kRate) << describe(r);
        EXPECT_GT(t.blocks, 700);
        EXPECT_LT(t.worst_block_db, -80.0) << "worst block " << t.worst_block_db << " dB of " << t.blocks;
    } else if (c.device_ppm > 0) {
        // A device faster than the writer drains the pipe: silence inserted
        // again and again, now counted.
        EXPECT_GT(s.pipe_short, 0) << describe(r);
    } else {
        EXPECT_EQ(s.pipe_short, 0) << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, LiveWriter,
                         testing::Values(live_case{"paced_adaptive_plus300", 300, true, false},
                                         live_case{"paced_adaptive_minus300", -300, true, false},
                                         live_case{"paced_adaptive_plus100", 100, true, false},
                                         live_case{"ffmpeg_adaptive_plus300", 300, true, true},
                                         live_case{"ffmpeg_adaptive_minus300", -300, true, true},
                                         // +1000 ppm drains 960 frames in the 20 s, more than
                                         // the writer can be ahead at its start (a block and
                                         // a transfer), so the pipe surely runs dry.
                                         live_case{"paced_plain_plus1000", 1000, false, false},
                                         live_case{"paced_plain_minus1000", -1000, false, false}),
                         [](const testing::TestParamInfo<live_case>& info) { return info.param.name; });

}  // namespace
