// Live writers that do not write small blocks on time, with --adaptive,
// 60 simulated seconds each against the simulated device at profile 2 and
// at Lowest: a network player's 4096-frame blocks that come up to 120 ms
// early-to-late (in bunches, over a 6.4 s pattern, starting on time so
// that the lateness rises 37 ms a second in the first seconds), one block
// of a second every second (written as a blocking writer would), and a
// writer that stalls for 2 s. What is asserted is what reached the device
// and what the program said: after the first audio no gap at all but the
// stall's (silence before it is the start, a gap after it a dropout); the
// stall's gap no longer than the stall and the fill held (the run-dry costs
// the dry time only); the frames played the writer's tone, unbroken; every
// gap the device heard counted as a pipe-short event and none more; the
// correction in force (the status line's Ratio) steady and on the writer's
// clock where a minute can tell (see ratio_sd_ppm).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "live_run.h"
#include "tone_check.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr int kQuietFrames = 48;  // a run of silence this long (1 ms) inside the tone is a gap

struct gap {
    size_t at;      // capture frame where it starts
    size_t frames;  // its length
};

bool silent(const wav_frame& f) { return (f.left & 0xffffff) == 0 && (f.right & 0xffffff) == 0; }

// The gaps inside the audio: runs of silent frames between the first and
// the last frame of sound.
std::vector<gap> gaps_in(const std::vector<wav_frame>& frames, size_t& first_sound) {
    std::vector<gap> gaps;
    first_sound = frames.size();
    size_t last_sound = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (!silent(frames[i])) {
            first_sound = std::min(first_sound, i);
            last_sound = i;
        }
    for (size_t i = first_sound; i < last_sound;) {
        if (!silent(frames[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < last_sound && silent(frames[j])) ++j;
        if (j - i >= kQuietFrames) gaps.push_back({i, j - i});
        i = j;
    }
    return gaps;
}

// The Ratio figures of the status lines (one a second), in order.
std::vector<double> ratios_said(const std::string& out) {
    std::vector<double> r;
    for (size_t at = out.find("Ratio: "); at != std::string::npos; at = out.find("Ratio: ", at + 1))
        r.push_back(std::strtod(out.c_str() + at + 7, nullptr));
    return r;
}

struct bursty_case {
    const char* name;
    int profile;
    int device_ppm;
    int block_frames;
    double period_ms;
    paced_shape how;
    bool stalls;
    // The correction over the last 20 s must be steady to this (ppm, sd):
    // in a minute the loop has not narrowed yet (it does from 40 s on, and
    // is at a tenth of its start's bandwidth from 400 s: the 10-minute
    // runs, and the unit test on a simulated timeline, hold it within
    // 20 ppm); 0: a network player's 120 ms bunches still move it by the
    // limit at one minute, and a one-second block seen a few ms late by a
    // held-up event loop (a sanitizer's build) moves it by hundreds of ppm
    // for the whole next second, so only the longer runs and the simulated
    // timeline (AdaptiveSource.WritersOnATimelinePlayWithoutARunDry)
    // measure them.
    double ratio_sd_ppm;
};

void PrintTo(const bursty_case& c, std::ostream* os) { *os << c.name; }

paced_shape shape(double spread_ms, bool blocking, double stall_at_s, int stall_ms) {
    paced_shape s;
    s.spread_ms = spread_ms;
    s.blocking = blocking;
    s.stall_at_s = stall_at_s;
    s.stall_ms = stall_ms;
    return s;
}

class BurstyWriter : public testing::TestWithParam<bursty_case> {};

TEST_P(BurstyWriter, NoGapButTheStallsAndTheRatioFollowsTheClock) {
    const bursty_case& c = GetParam();
    live_options o;
    o.writer = live_writer::paced;
    o.device_ppm = c.device_ppm;
    o.seconds = kSeconds;
    o.rate = kRate;
    o.profile = c.profile;
    o.paced_block_frames = c.block_frames;
    o.paced_period_ms = c.period_ms;
    o.paced_how = c.how;
    o.log_interval_ms = 1000;
    const live_result l = run_live_writer(o);
    ASSERT_TRUE(l.ran) << l.skipped;
    const e2e_result& r = l.run;
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    ASSERT_TRUE(l.source_found) << describe(r);
    EXPECT_EQ(r.paced.blocks_dropped, 0) << describe(r);
    EXPECT_EQ(r.out.find("could not be grown"), std::string::npos) << describe(r);

    size_t first_sound = 0;
    const std::vector<gap> gaps = gaps_in(r.capture.frames, first_sound);
    std::string listed;
    for (const gap& g : gaps)
        listed += " " + std::to_string((g.at - first_sound) / kRate) + " s+" + std::to_string(g.frames * 1000 / kRate) + " ms";
    RecordProperty("gaps", listed);
    // A loaded machine can hold the writer up beyond its own pattern; a gap
    // then is the writer's, not the program's, and is not held against it.
    const bool writer_on_time = r.paced.most_late_ns < 20000000;
    // Every gap the device heard is a pipe-short event the program counted.
    EXPECT_EQ(l.pipe_short, static_cast<long>(gaps.size())) << listed << "\n" << describe(r);
    size_t after_first_audio = 0;
    const gap* stall_gap = nullptr;
    for (const gap& g : gaps) {
        if (c.stalls && g.frames >= static_cast<size_t>(kRate)) {
            EXPECT_EQ(stall_gap, nullptr) << "two long gaps:" << listed;
            stall_gap = &g;
        } else {
            ++after_first_audio;
        }
    }
    if (writer_on_time) {
        EXPECT_EQ(after_first_audio, 0u) << "gaps:" << listed << "\n" << describe(r);
    } else {
        std::printf("Note: no gap after the first audio not checked: the writer itself came late (by %.1f ms, a loaded machine).\n",
                    static_cast<double>(r.paced.most_late_ns) / 1e6);
    }
    if (c.stalls) {
        ASSERT_NE(stall_gap, nullptr) << listed;
        // The stall, and the fill held to come back (the target, or what
        // the writer's rhythm asked for), and no more: no priming, nothing
        // thrown away.
        const double stall_ms = 1000.0 * static_cast<double>(stall_gap->frames) / kRate;
        RecordProperty("stall_gap_ms", std::to_string(stall_ms));
        EXPECT_GT(stall_ms, c.how.stall_ms - 100.0) << listed;
        if (writer_on_time) {
            EXPECT_LT(stall_ms, c.how.stall_ms + 64.0 + 60.0) << listed << "\n" << describe(r);
        }
    }
    // From 50 ms after the first audio or after the stall's gap (the
    // converter's filter spans a gap's edge) to the stop, the writer's tone
    // whole and clean in every 20 ms block: a dropped, repeated or
    // misaligned frame would show far above this, and so would a correction
    // that swings faster than a glide (a jittery writer's fill swung it by
    // its whole range within a second, a flutter of 3.5 cents at -40 dB; a
    // new figure of the writer's clock stepped it by tens of ppm, -65 to
    // -78 dB). A gap after it that a writer held up by the machine caused is
    // left out, 50 ms either side, and the stretches around it are checked.
    size_t clean_from = first_sound + kRate / 20;
    std::vector<gap> writers_gaps;
    for (const gap& g : gaps) {
        if (writer_on_time || &g == stall_gap) {
            clean_from = g.at + g.frames + kRate / 20;
            writers_gaps.clear();
        } else {
            writers_gaps.push_back(g);
        }
    }
    size_t checked_frames = 0;
    long silent_blocks = 0, blocks = 0;
    double worst_db = -200.0;
    for (size_t i = 0, from = clean_from; i <= writers_gaps.size(); ++i) {
        const size_t to = i < writers_gaps.size() ? writers_gaps[i].at - std::min<size_t>(writers_gaps[i].at, kRate / 20)
                                                  : r.capture.frames.size();
        if (to > from + kRate) {
            const std::vector<wav_frame> stretch(r.capture.frames.begin() + static_cast<long>(from),
                                                 r.capture.frames.begin() + static_cast<long>(to));
            const tone_check tone = check_tone(stretch, kRate, 1000.0, 0, kRate / 50);
            checked_frames += to - from;
            silent_blocks += tone.blocks_with_silence;
            blocks += tone.blocks;
            worst_db = std::max(worst_db, tone.worst_block_db);
        }
        if (i < writers_gaps.size()) from = writers_gaps[i].at + writers_gaps[i].frames + kRate / 20;
    }
    ASSERT_GT(checked_frames, 25u * kRate) << listed;
    ASSERT_GT(blocks, 0) << listed;
    EXPECT_EQ(silent_blocks, 0) << listed;
    RecordProperty("tone_worst_db", std::to_string(worst_db));
    EXPECT_LT(worst_db, -80.0) << "worst block " << worst_db << " dB of " << blocks;

    // The correction in force over the last 30 s: steady (the writer's
    // blocks and their lateness do not move it) and on the writer's side.
    const std::vector<double> ratios = ratios_said(r.out);
    ASSERT_GT(ratios.size(), 40u) << describe(r);
    const std::vector<double> tail(ratios.end() - 20, ratios.end());
    double mean = 0, sd = 0;
    for (double v : tail) mean += v / static_cast<double>(tail.size());
    for (double v : tail) sd += (v - mean) * (v - mean) / static_cast<double>(tail.size());
    sd = std::sqrt(sd);
    RecordProperty("ratio_mean_ppm", std::to_string(mean));
    RecordProperty("ratio_sd_ppm", std::to_string(sd));
    RecordProperty("writer_ppm", std::to_string(l.offset_ppm));
    std::printf("%s: gaps%s; ratio over the last 20 s %.1f ppm, sd %.1f; writer %s%.1f ppm; writer late by %.1f ms at most\n",
                c.name, listed.c_str(), mean, sd, l.offset_known ? "" : "(unknown) ", l.offset_ppm,
                static_cast<double>(r.paced.most_late_ns) / 1e6);
    if (writer_on_time && c.ratio_sd_ppm > 0) {
        EXPECT_LT(sd, c.ratio_sd_ppm) << describe(r);
        // The mean of 20 readings that may swing by the row's sd allowance
        // is held to half of it (at least 60 ppm).
        EXPECT_NEAR(mean, -c.device_ppm, std::max(60.0, c.ratio_sd_ppm / 2)) << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, BurstyWriter,
    testing::Values(
        // A network player: 4096-frame blocks, early-to-late 120 ms.
        bursty_case{"network_blocks_0ppm", 2, 0, 4096, 4096 * 1000.0 / kRate, shape(120, false, 0, 0), false, 0},
        bursty_case{"network_blocks_plus300", 2, 300, 4096, 4096 * 1000.0 / kRate, shape(120, false, 0, 0), false, 0},
        bursty_case{"network_blocks_lowest_minus300", 0, -300, 4096, 4096 * 1000.0 / kRate, shape(120, false, 0, 0), false, 0},
        // One second of audio at a time.
        bursty_case{"second_blocks_minus300", 2, -300, kRate, 1000.0, shape(0, true, 0, 0), false, 0},
        bursty_case{"second_blocks_lowest_plus300", 0, 300, kRate, 1000.0, shape(0, true, 0, 0), false, 0},
        // 10 ms blocks with a 2 s stall at 30 s.
        bursty_case{"stall_plus300", 2, 300, 480, 10.0, shape(0, false, 30.0, 2000), true, 60}),
    [](const testing::TestParamInfo<bursty_case>& info) { return info.param.name; });

}  // namespace
