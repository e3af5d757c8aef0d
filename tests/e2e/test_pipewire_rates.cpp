// The node follows the graph's rate as a sound card's node does: when the
// graph runs at another of the device's four rates (the session allows a
// player's rate, or a rate is forced), the device is configured for it and
// the node runs at it. Two counter files at 44.1 and 48 kHz, played in
// turn, reach the device bit-exact, each while the device runs at its rate;
// nothing of one rate is ever played at the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "run_checks.h"

namespace {

class PipeWireRates : public PipeWireSessionTest {
protected:
    static void SetUpTestSuite() {
        pipewire_session shape;
        shape.allowed_rates = {44100, 48000};
        start_session(shape);
    }
    void TearDown() override {
        if (session_started() && std::system("pw-metadata -n settings 0 clock.force-rate 0 >/dev/null 2>&1") != 0)
            ADD_FAILURE() << "the forced rate could not be cleared";
    }
};

// The capture index of the frame carrying counter k (-1: not there).
int64_t capture_index_of(const std::vector<wav_frame>& frames, int64_t k) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].left == counter_left(k) && frames[i].right == counter_right(k)) return static_cast<int64_t>(i);
    return -1;
}

struct rate_case {
    const char* name;
    // Run before each file, with its rate for %d (empty: none): how the
    // graph comes to run at the file's rate.
    const char* before_each;
};

class FollowsTheGraph : public PipeWireRates, public testing::WithParamInterface<rate_case> {};

TEST_P(FollowsTheGraph, A44100AndA48000FileInTurnPlayBitExactEachAtItsRate) {
    constexpr int64_t kFirst = 44100 * 2, kSecond = 48000 * 2;
    const std::string a = path("a44100.wav"), b = path("b48000.wav");
    ASSERT_TRUE(write_counter_wav(a, 44100, 1, kFirst));
    ASSERT_TRUE(write_counter_wav(b, 48000, kFirst + 1, kSecond));
    const std::string before = GetParam().before_each;
    auto prepare = [&](int rate) {
        if (before.empty()) return std::string();
        char command[256];
        std::snprintf(command, sizeof command, before.c_str(), rate);
        return std::string(command) + " >/dev/null && sleep 0.3 && ";
    };
    e2e_options o;
    o.args = {"-r", "48000", "-p", "2", "--pipewire", "--minimal-log"};
    o.timeout_ms = 60000;
    o.writer = pipe_writer::command;
    o.writer_command = prepare(44100) + "pw-play --target brindlecast " + a + " && sleep 0.5 && " + prepare(48000) +
                       "pw-play --target brindlecast " + b + " && sleep 0.5";
    o.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(o);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_NE(r.out.find("PipeWire: the graph runs at 44100 Hz now; the interface follows it."), std::string::npos)
        << describe(r);
    EXPECT_NE(r.out.find("PipeWire: the graph runs at 48000 Hz now; the interface follows it."), std::string::npos)
        << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);

    // Every frame of both files, once, in order: nothing cut, nothing altered.
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, kFirst + kSecond) << describe(check);
    EXPECT_EQ(check.last_counter, kFirst + kSecond) << describe(check);

    // The device ran at 44100 Hz for the whole first file and at 48000 Hz
    // for the whole second.
    const std::vector<trace_event> changes = events_of(r.trace, "rate_change");
    ASSERT_EQ(changes.size(), 2u) << describe(r);
    EXPECT_EQ(event_number(changes[0], "rate"), 44100);
    EXPECT_EQ(event_number(changes[1], "rate"), 48000);
    const int64_t at_44100 = event_number(changes[0], "capture_frame");
    const int64_t at_48000 = event_number(changes[1], "capture_frame");
    EXPECT_GE(capture_index_of(r.capture.frames, 1), at_44100);
    EXPECT_LT(capture_index_of(r.capture.frames, kFirst), at_48000);
    EXPECT_GE(capture_index_of(r.capture.frames, kFirst + 1), at_48000);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FollowsTheGraph,
    testing::Values(rate_case{"allowed_rates", ""},
                    rate_case{"force_rate", "pw-metadata -n settings 0 clock.force-rate %d"}),
    [](const testing::TestParamInfo<rate_case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A rate forced while a 48 kHz file plays: up to the switch the file's frames
// arrive whole and in order; from the switch on PipeWire resamples it, and
// none of the frames the node held at 48 kHz is played at 44.1 kHz (an exact
// frame of the file after the switch would be one).
TEST_F(PipeWireRates, ARateForcedDuringPlayNeverPlaysTheOldRatesFramesAtTheNewOne) {
    constexpr int64_t kFrames = 48000 * 4;
    const std::string file = path("forced.wav");
    ASSERT_TRUE(write_counter_wav(file, 48000, 1, kFrames));
    e2e_options o;
    o.args = {"-r", "48000", "-p", "2", "--pipewire", "--minimal-log"};
    o.timeout_ms = 60000;
    o.writer = pipe_writer::command;
    o.writer_command = "pw-play --target brindlecast " + file +
                       " & sleep 1.5; pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null; wait $!; "
                       "s=$?; sleep 0.5; exit $s";
    o.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(o);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    const std::vector<trace_event> changes = events_of(r.trace, "rate_change");
    ASSERT_EQ(changes.size(), 1u) << describe(r);
    EXPECT_EQ(event_number(changes[0], "rate"), 44100);
    const auto at = static_cast<size_t>(event_number(changes[0], "capture_frame"));
    ASSERT_TRUE(r.capture.ok) << describe(r);
    ASSERT_LE(at, r.capture.frames.size());
    const std::vector<wav_frame> before(r.capture.frames.begin(), r.capture.frames.begin() + static_cast<long>(at));
    const counter_check check = check_counter_capture(before);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_GT(check.audio_frames, 48000) << describe(check);
    // Resampled to 44.1 kHz the file's ramp of counters advances by about
    // 1.09 a frame (a step of 2 every eleven frames or so); frames of the
    // 48 kHz stream would advance by exactly 1 for as long as they last.
    int64_t audio_after = 0, run = 0, longest_run = 0;
    for (size_t i = at; i < r.capture.frames.size(); ++i) {
        const wav_frame& f = r.capture.frames[i];
        if (f.left == 0 && f.right == 0) continue;
        ++audio_after;
        const bool step_of_one = i > at && f.left == r.capture.frames[i - 1].left + 1;
        run = step_of_one ? run + 1 : 0;
        longest_run = std::max(longest_run, run);
    }
    EXPECT_LT(longest_run, 100) << "frames of the 48 kHz stream played after the switch to 44.1 kHz";
    EXPECT_GT(audio_after, 44100) << "the rest of the file, resampled, did not play";
}

}  // namespace
