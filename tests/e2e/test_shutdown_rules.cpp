// The rules of the shutdown and of reading feedback, held against a device
// that cancels slowly and out of order: the audio queued at a stop plays out
// whole; every transfer still in flight after that is cancelled, both kinds; none is resubmitted after the stop; all are
// collected before the interfaces go back; none is freed in flight. And the
// packet sizes follow the feedback values where libusb puts them, also when
// an empty packet comes before good ones in the same transfer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "e2e_run.h"
#include "ring_replay.h"
#include "run_checks.h"

namespace {

// What the trace says about the transfers from the first cancel on.
struct shutdown_walk {
    std::set<std::string> in_flight_at_first_cancel;
    std::set<std::string> cancelled;          // cancel called (a completed one answers NOT_FOUND)
    std::map<std::string, int> endpoint_of;
    size_t submits_after_first_cancel = 0;
    size_t submits_after_signal = 0;
    size_t in_flight_at_first_release = 0;
    bool cancelled_any = false;
    bool released = false;
};

shutdown_walk walk(const e2e_result& r) {
    shutdown_walk w;
    std::set<std::string> in_flight;
    bool signalled = false;
    for (const trace_event& e : r.trace) {
        const std::string ev = event_text(e, "ev");
        const std::string fn = event_text(e, "fn");
        const std::string transfer = event_text(e, "transfer");
        if (ev == "signal") signalled = true;
        if (ev == "complete") in_flight.erase(transfer);
        if (ev != "call") continue;
        if (fn == "libusb_submit_transfer") {
            if (w.cancelled_any) ++w.submits_after_first_cancel;
            if (signalled) ++w.submits_after_signal;
            if (event_number(e, "result") == 0) in_flight.insert(transfer);
            w.endpoint_of[transfer] = static_cast<int>(event_number(e, "endpoint"));
        } else if (fn == "libusb_cancel_transfer") {
            if (!w.cancelled_any) w.in_flight_at_first_cancel = in_flight;
            w.cancelled_any = true;
            w.cancelled.insert(transfer);
        } else if (fn == "libusb_release_interface" && !w.released) {
            w.released = true;
            w.in_flight_at_first_release = in_flight.size();
        }
    }
    return w;
}

struct shutdown_case {
    const char* name;
    std::string scenario;
};

void PrintTo(const shutdown_case& c, std::ostream* os) { *os << c.name; }

class ShutdownRules : public testing::TestWithParam<shutdown_case> {};

// The device stops answering on both endpoints just before the stop: what
// is in flight then does not play out and is left for the cancellation.
const char kSilentBeforeTheStop[] = ",endpoint_silent=0x02@690,endpoint_silent=0x81@690";

TEST_P(ShutdownRules, EveryTransferIsCancelledCollectedAndNeverResubmittedOrFreedInFlight) {
    e2e_options options;
    options.scenario = GetParam().scenario + kSilentBeforeTheStop;
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 3;
    options.want_capture = false;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);

    const shutdown_walk w = walk(r);
    ASSERT_TRUE(w.cancelled_any) << describe(r);
    ASSERT_TRUE(w.released) << describe(r);
    int playback = 0, feedback = 0;
    for (const std::string& t : w.in_flight_at_first_cancel) {
        EXPECT_EQ(w.cancelled.count(t), 1u) << "transfer " << t << " in flight at the stop was not cancelled";
        (w.endpoint_of.at(t) == 0x02 ? playback : feedback) += 1;
    }
    EXPECT_GT(playback, 0) << "no playback transfer was in flight to cancel";
    EXPECT_GT(feedback, 0) << "no feedback transfer was in flight to cancel";
    EXPECT_EQ(w.submits_after_first_cancel, 0u) << "resubmitted after the cancels began";
    EXPECT_EQ(w.submits_after_signal, 0u) << "resubmitted after the stop signal";
    EXPECT_EQ(w.in_flight_at_first_release, 0u) << "released the interfaces with transfers in flight";
}

const shutdown_case kShutdownCases[] = {
    {"default_cancellation", "signal_at=700:SIGINT"},
    {"slow_cancellation", "signal_at=700:SIGINT,cancel_delay_ms=250,cancel_jitter_ms=100"},
    {"scattered_cancellation", "signal_at=700:SIGTERM,cancel_delay_ms=1,cancel_jitter_ms=60,seed=11"},
};

INSTANTIATE_TEST_SUITE_P(Cancellation, ShutdownRules, testing::ValuesIn(kShutdownCases),
                         [](const testing::TestParamInfo<shutdown_case>& info) { return info.param.name; });

// A signal from another thread (not inside an event pass) ends the run the same way.
TEST(ShutdownRulesFromAnotherThread, AStopSignalAtAnyMomentStillCollectsEverything) {
    e2e_options options;
    options.scenario = "signal_thread_at=650:SIGINT,cancel_delay_ms=120,cancel_jitter_ms=40";
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 3;
    options.want_capture = false;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    const shutdown_walk w = walk(r);
    EXPECT_EQ(w.submits_after_first_cancel, 0u) << describe(r);
    EXPECT_EQ(w.in_flight_at_first_release, 0u) << describe(r);
    for (const std::string& t : w.in_flight_at_first_cancel) EXPECT_EQ(w.cancelled.count(t), 1u) << t;
}

// ---- The last audio before a stop -------------------------------------------

// A host controller goes on playing a cancelled transfer until it has
// stopped the endpoint for it, and plays the ones queued behind it until
// they too are cancelled: cancelled while it still plays, the queue would
// leave a hole just before the end. Stopped on a stop signal mid-stream,
// the device has played whole frames of the stream in order, with nothing
// missing, up to where it stops. The controller takes each cancelled
// transfer off at a moment of its own (seeded): each case is another order.
struct last_audio_case {
    const char* name;
    std::string scenario;
};

void PrintTo(const last_audio_case& c, std::ostream* os) { *os << c.name; }

class LastAudio : public testing::TestWithParam<last_audio_case> {};

TEST_P(LastAudio, AStopMidStreamLeavesNoHoleInWhatReachedTheDevice) {
    e2e_options options;
    options.scenario = GetParam().scenario;
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 3;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    // Stopped mid-stream: well into the stream, well before its end.
    EXPECT_GT(check.last_counter, 48000 / 4) << describe(check);
    EXPECT_LT(check.last_counter, r.frames_written) << describe(check);
    EXPECT_NE(r.sim_line("result: clean"), "") << describe(r);
}

const last_audio_case kLastAudioCases[] = {
    {"default_cancellation", "signal_at=700:SIGINT"},
    {"scattered_a", "signal_at=700:SIGINT,cancel_delay_ms=0,cancel_jitter_ms=15,seed=1"},
    {"scattered_b", "signal_at=733:SIGTERM,cancel_delay_ms=0,cancel_jitter_ms=15,seed=2"},
    {"scattered_c", "signal_at=766:SIGINT,cancel_delay_ms=0,cancel_jitter_ms=15,seed=3"},
    {"scattered_d", "signal_at=802:SIGINT,cancel_delay_ms=0,cancel_jitter_ms=15,seed=4"},
    {"scattered_e", "signal_thread_at=751:SIGINT,cancel_delay_ms=0,cancel_jitter_ms=15,seed=5"},
    {"scattered_f", "signal_thread_at=788:SIGINT,cancel_delay_ms=0,cancel_jitter_ms=15,seed=6"},
};

INSTANTIATE_TEST_SUITE_P(Stop, LastAudio, testing::ValuesIn(kLastAudioCases),
                         [](const testing::TestParamInfo<last_audio_case>& info) { return info.param.name; });

// ---- Feedback read where libusb puts it ---------------------------------------

TEST(FeedbackOffsets, PacketSizesFollowEveryValueAlsoAfterAnEmptyPacket) {
    e2e_options options;
    // Five packets a feedback transfer, values that differ from one
    // millisecond to the next, and single empty packets at times that fall
    // on different places in their transfers (0..4 modulo 5 ms).
    options.scenario =
        "signal_at=2500:SIGINT,feedback_jitter=2,seed=5,feedback_empty=600,feedback_empty=901,feedback_empty=1202,"
        "feedback_empty=1503,feedback_empty=1804";
    options.args = {"-r", "48000", "-p", "3", "--pipe", "{pipe}", "--minimal-log"};
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 4;
    options.want_capture = false;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_EQ(count_of(r.out, "\nSync Lost (Bad Packet)!\n"), 5u) << describe(r);
    const ring_replay_result replay = replay_ring(r);
    EXPECT_GT(replay.checked, 100) << describe(r);
    EXPECT_EQ(replay.matched, replay.checked) << replay.first_mismatch;
}

}  // namespace
