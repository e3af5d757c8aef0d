// --wait without PipeWire: an absent interface is waited for instead of
// ending the run, an unplugged one is handed back and waited for again, one
// plugged in (or back) later is played to, and a stop request ends either
// wait with status 0 and the usual cleanup. Every case runs with libusb's
// hotplug notification and, as on a platform without it, polling the bus.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e_run.h"
#include "live_run.h"
#include "run_checks.h"
#include "tone_check.h"

namespace {

constexpr char kPluggedInText[] = "Waiting for the interface to be plugged in";
constexpr char kReplugText[] = "Waiting for it to be replugged";

std::string with_hotplug(const std::string& scenario, bool hotplug) {
    return hotplug ? scenario : scenario + ",hotplug=0";
}

std::string hotplug_name(bool hotplug) { return hotplug ? "hotplug" : "polling"; }

// With hotplug the program registers for the interface and lets go before
// libusb_exit, and looks at the bus only when told something changed;
// polling never gets a registration.
void expect_watch(const e2e_result& r, bool hotplug) {
    const std::vector<trace_event> registered = events_of(r.trace, "call", "libusb_hotplug_register_callback");
    if (!hotplug) {
        EXPECT_TRUE(registered.empty()) << describe(r);
        return;
    }
    ASSERT_EQ(registered.size(), 1u) << describe(r);
    EXPECT_EQ(event_number(registered[0], "result"), 0) << describe(r);
    EXPECT_EQ(calls_before(r, "libusb_hotplug_deregister_callback", "libusb_exit"), 1u) << describe(r);
}

struct wait_case {
    const char* what;
    const char* scenario;
    const char* waiting_text;  // what the program says when it starts to wait
    int stop_signal;
    bool streamed;  // the interface was there first
};

const wait_case kCases[] = {
    {"absent_then_ctrl_c", "present=0", kPluggedInText, SIGINT, false},
    {"absent_then_sigterm", "present=0", kPluggedInText, SIGTERM, false},
    {"unplugged_then_ctrl_c", "unplug_at=400", kReplugText, SIGINT, true},
};

void PrintTo(const wait_case& c, std::ostream* os) { *os << c.what; }

class Wait : public testing::TestWithParam<std::tuple<wait_case, bool>> {};

TEST_P(Wait, WaitsAndAStopRequestEndsTheWaitCleanly) {
    const auto& [c, hotplug] = GetParam();
    e2e_options options;
    options.scenario = with_hotplug(c.scenario, hotplug);
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = c.streamed ? pipe_writer::continuous : pipe_writer::none;
    options.frames = 48000 * 4;
    options.stop_after_text = c.waiting_text;
    options.stop_signal = c.stop_signal;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find(c.waiting_text), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("Device not found"), std::string::npos) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    expect_watch(r, hotplug);
    if (c.streamed) {
        EXPECT_NE(r.err.find("LIBUSB_TRANSFER_NO_DEVICE"), std::string::npos) << describe(r);
        EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
        // Handed back once, before the wait: the stop that ends the wait has nothing left to give back.
        EXPECT_EQ(count_of(device_handback(r), "close"), 1u) << describe(r);
    } else {
        EXPECT_EQ(r.out.find("--- Playback active"), std::string::npos) << describe(r);
        EXPECT_EQ(device_handback(r), "") << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Wait, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const testing::TestParamInfo<Wait::ParamType>& info) {
                             return std::string(std::get<0>(info.param).what) + "_" +
                                    hotplug_name(std::get<1>(info.param));
                         });

class WaitFor : public testing::TestWithParam<bool> {};

// The interface is plugged in a second and a half after the program
// started: it waits, then plays the writer's stream whole from its first frame.
TEST_P(WaitFor, AnInterfacePluggedInLaterIsPlayedTo) {
    const bool hotplug = GetParam();
    constexpr int64_t kFrames = 48000 * 2;
    e2e_options options;
    options.scenario = with_hotplug("present_after_ms=1500", hotplug);
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = kFrames;
    options.stop_after_writer_done_ms = 1000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find(kPluggedInText), std::string::npos) << describe(r);
    EXPECT_LT(r.out.find(kPluggedInText), r.out.find("--- Playback active")) << describe(r);
    EXPECT_EQ(r.err.find("Device not found"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    expect_watch(r, hotplug);
    // Told of the arrival, the wait looked at the bus once before it and
    // once after (beside the look before waiting and the open's own list);
    // a poll would have looked every quarter second.
    if (hotplug) {
        EXPECT_LE(calls_before(r, "libusb_get_device_list", "libusb_open"), 4u) << describe(r);
    }
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.last_counter, kFrames) << describe(check);
}

// Pulled while playing and back 50 ms later: the first device is handed
// back as far as it answers, the program goes straight on with the new one
// (it must not wait for a departure that has already happened) and the
// writer's stream goes on reaching the device, in order, after the replug.
TEST_P(WaitFor, AnInterfacePulledAndPluggedBackIsPlayedToAgain) {
    const bool hotplug = GetParam();
    e2e_options options;
    options.scenario = with_hotplug("unplug_at=800,replug_after_ms=50,signal_at=3500:SIGINT", hotplug);
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 30;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find(kReplugText), std::string::npos) << describe(r);
    EXPECT_EQ(count_of(r.out, "--- Playback active"), 2u) << describe(r);
    EXPECT_NE(r.out.find("Ctrl+C detected"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), std::string(kFullHandback) + "," + kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    expect_watch(r, hotplug);
    EXPECT_EQ(events_of(r.trace, "replug").size(), 1u) << describe(r);
    // Every frame the device played is the writer's, in order; the frames
    // in flight at the unplug are lost, and the stream resumes after them.
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_runs played = find_counter_runs(r.capture.frames);
    EXPECT_EQ(played.foreign, 0) << "frames out of order or not the writer's";
    ASSERT_EQ(played.runs.size(), 2u) << "the stream did not break off once and go on";
    EXPECT_EQ(played.runs[0].first, 1);
    // The second stream runs for well over a second of simulated time.
    EXPECT_GT(played.runs[1].last - played.runs[1].first, 48000 / 2) << "resumed at " << played.runs[1].first;
}

INSTANTIATE_TEST_SUITE_P(Watch, WaitFor, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return hotplug_name(info.param); });

// Whether this environment lets a process of the test's user (and limits)
// run a thread at SCHED_FIFO at the event thread's priority, asked of a
// child so that the test keeps its own scheduling: "" when it does, else why not.
std::string fifo_refused_here() {
    constexpr int kEventThreadPriority = 10;  // the program's, for its USB event thread
    const pid_t child = fork();
    if (child == 0) {
        sched_param param{};
        param.sched_priority = kEventThreadPriority;
        _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the probe did not run";
    return WEXITSTATUS(status) == 0 ? "" : std::strerror(WEXITSTATUS(status));
}

// Only the USB event thread runs real-time, and only while its stream runs:
// in the second run too, the monitor started by it keeps normal scheduling,
// and between runs (waiting, handing back, printing) it has left real-time.
TEST(WaitRealtime, OnlyTheEventThreadIsRealTimeAndOnlyWhileItStreams) {
    // What the environment cannot answer: whether the program takes
    // real-time needs SCHED_FIFO permitted, and its threads read from /proc.
    const std::string refused = fifo_refused_here();
    if (!refused.empty()) GTEST_SKIP() << "SCHED_FIFO is not permitted here (" << refused << ")";
    std::error_code no_proc;
    if (!std::filesystem::is_directory("/proc/self/task", no_proc))
        GTEST_SKIP() << "no /proc here: the program's threads cannot be read";
    e2e_options options;
    options.scenario = "unplug_at=600,replug_after_ms=1500,signal_at=3500:SIGINT";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 30;
    options.sample_threads_after = {"--- Playback active", kReplugText};
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    ASSERT_EQ(count_of(r.out, "--- Playback active"), 2u) << describe(r);
    ASSERT_EQ(r.thread_samples.size(), 3u) << describe(r);
    auto main_policy = [&](const thread_sample& s) {
        for (const thread_policy& t : s.threads)
            if (t.tid == r.pid) return t.policy;
        return -1;
    };
    for (const thread_sample& s : r.thread_samples) {
        const bool streaming = s.after_text == "--- Playback active";
        EXPECT_EQ(main_policy(s), streaming ? SCHED_FIFO : SCHED_OTHER)
            << "after " << s.after_text << " (-1: the main thread was in no listing of its threads)";
        for (const thread_policy& t : s.threads) {
            if (t.tid == r.pid) continue;
            EXPECT_EQ(t.policy, SCHED_OTHER) << t.name << " " << t.tid << " after " << s.after_text;
        }
    }
}

// A monitor that the machine held up past the end of its run (stopped for
// 2.5 s inside a write) is left behind by the hand-back, but the next run
// does not start under it: it waits until that monitor has ended, so the
// second run has one monitor, its own, and the stream's lock and queue are
// made afresh only once nobody uses them.
TEST(WaitRealtime, AMonitorLeftBehindEndsBeforeTheNextRunStarts) {
    e2e_options options;
    options.scenario = "unplug_at=1000,replug_after_ms=100,stall_thread_output=900:2500,signal_at=6000:SIGINT";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 30;
    options.sample_threads_after = {"--- Playback active"};
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    ASSERT_EQ(r.thread_samples.size(), 2u) << describe(r);
    // As many threads as in the first run (the event thread, one monitor and
    // whatever a sanitizer's runtime keeps): the late monitor has ended.
    EXPECT_EQ(r.thread_samples[1].threads.size(), r.thread_samples[0].threads.size()) << describe(r);
    EXPECT_EQ(device_handback(r), std::string(kFullHandback) + "," + kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

// A failure while the interface stays plugged in (another program holds an
// interface, the configuration fails) is waited out: the device is handed
// back, the program says so and tries again after 1 s, 2 s, 4 s ... until a
// run starts, which plays the writer's stream.
struct retry_case {
    const char* what;
    const char* scenario;
    int failures;
    const char* failure_line;
};

const retry_case kRetryCases[] = {
    {"claim_refused_as_busy", "claim_error0=BUSY,setup_faults_opens=3", 3, "  [FAIL] Claim Interface 0: LIBUSB_ERROR_BUSY\n"},
    {"configuration_fails", "fail_request=7,setup_faults_opens=1", 1, "  [FAIL] Reg Write 3 (0x0f00): LIBUSB_ERROR_PIPE\n"},
};

void PrintTo(const retry_case& c, std::ostream* os) { *os << c.what; }

class WaitRetry : public testing::TestWithParam<retry_case> {};

TEST_P(WaitRetry, AFailureWhileThePlugStaysIsTriedAgainAfterAGrowingPause) {
    const retry_case& c = GetParam();
    e2e_options options;
    options.scenario = c.scenario;
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 30;
    options.stop_after_text = "Buffer warmed up";
    options.timeout_ms = 20000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.err, c.failure_line), static_cast<size_t>(c.failures)) << describe(r);
    EXPECT_EQ(count_of(r.out, "The run failed while the interface stayed plugged in; it has been handed back."),
              static_cast<size_t>(c.failures))
        << describe(r);
    for (int i = 0, seconds = 1; i < c.failures; ++i, seconds *= 2) {
        EXPECT_NE(r.out.find("Trying again in " + std::to_string(seconds) + " s..."), std::string::npos)
            << seconds << "\n" << describe(r);
    }
    EXPECT_EQ(r.out.find(kReplugText), std::string::npos) << describe(r);
    EXPECT_EQ(count_of(r.out, "--- Playback active"), 1u) << describe(r);
    std::string handbacks = kFullHandback;
    for (int i = 0; i < c.failures; ++i) handbacks += std::string(",") + kFullHandback;
    EXPECT_EQ(device_handback(r), handbacks) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Failures, WaitRetry, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<retry_case>& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// What a restart after a replug carries over. The writer has written its
// first kHeldFrames frames and 3 bytes of the next when it stops; the pipe
// runs dry, the interface is pulled and comes back, and only once the new
// run plays does the writer go on, with the rest of that frame. Nothing is
// lost to the outage (the device played silence while the writer was
// silent), so the device must play every frame of the writer's stream once,
// in order: the first run up to kHeldFrames, the second from the frame the
// 3 held bytes began, to the last. Each run's summary gives its own audio.
constexpr int64_t kHeldFrames = 4800;              // 0.1 s
constexpr int64_t kFrames = kHeldFrames + 72000;   // then 1.5 s

e2e_options carry_over_run() {
    e2e_options options;
    options.scenario = "unplug_at=3000,replug_after_ms=50";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait"};
    options.writer = pipe_writer::continuous;
    options.frames = kFrames;
    options.pause_at_byte = kHeldFrames * 6 + 3;
    options.resume_after_text = "--- Playback active";
    options.resume_after_count = 2;
    options.stop_after_writer_done_ms = 1500;
    options.timeout_ms = 60000;
    return options;
}

void expect_two_clean_runs(const e2e_result& r) {
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, kReplugText), 1u) << describe(r);
    EXPECT_EQ(events_of(r.trace, "replug").size(), 1u) << describe(r);
    EXPECT_EQ(device_handback(r), std::string(kFullHandback) + "," + kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

// Bit for bit: the counter itself says which frame the device played.
TEST(WaitCarryOver, TheWritersStreamGoesOnWholeAfterAReplug) {
    const e2e_result r = run_brindlecast(carry_over_run());
    expect_two_clean_runs(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    // One run of counters, 1 to the last, with the outage's silence inside it.
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, kFrames) << describe(check);
    EXPECT_EQ(check.last_counter, kFrames) << describe(check);
    EXPECT_FALSE(check.gaps.empty()) << "no silence: the writer's pause did not span the outage";
    // Each run's summary: the audio the device played in it, to the frame;
    // the packets of silence queued when the interface went are lost.
    const std::vector<run_summary> runs = run_summaries(r.out);
    ASSERT_EQ(runs.size(), 2u) << describe(r);
    EXPECT_EQ(runs[0].played_frames, kHeldFrames) << describe(r);
    EXPECT_EQ(runs[1].played_frames, kFrames - kHeldFrames) << describe(r);
    const unsent_packets unsent = playback_packets_not_sent(r);
    EXPECT_GT(runs[0].lost_packets, 0) << "nothing was in flight at the unplug\n" << describe(r);
    EXPECT_EQ(runs[0].lost_packets + runs[1].lost_packets, unsent.packets) << describe(r);
    EXPECT_EQ(runs[0].lost_frames + runs[1].lost_frames, unsent.frames) << describe(r);
    for (const run_summary& s : runs) {
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.underruns + s.overruns + s.sync_losses, 0) << describe(r);
    }
}

// The stretches of a capture between silences of at least min_frames.
std::vector<std::pair<size_t, size_t>> audible_stretches(const std::vector<wav_frame>& f, size_t min_frames) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i].left == 0 && f[i].right == 0) {
            ++i;
            continue;
        }
        size_t end = i, quiet = 0;
        for (size_t k = i; k < f.size() && quiet < min_frames; ++k) {
            quiet = f[k].left == 0 && f[k].right == 0 ? quiet + 1 : 0;
            end = k + 1 - quiet;
        }
        out.push_back({i, end});
        i = end + quiet;
    }
    return out;
}

// The writer's frame within its second at capture index `at`, from the 1 Hz
// sine on the right channel over the window [at, at + frames) (least squares),
// and its amplitude.
double writer_frame_at(const std::vector<wav_frame>& f, size_t at, size_t frames, double& amplitude) {
    const double w = 2 * M_PI / 48000;
    double xc = 0, xs = 0, cc = 0, ss = 0, cs = 0;
    for (size_t k = 0; k < frames; ++k) {
        const double x = static_cast<double>(static_cast<int32_t>(f[at + k].right << 8) >> 8) / 8388608.0;
        const double c = std::cos(w * static_cast<double>(k)), s = std::sin(w * static_cast<double>(k));
        xc += x * c, xs += x * s, cc += c * c, ss += s * s, cs += c * s;
    }
    const double det = cc * ss - cs * cs;
    const double p = (xc * ss - xs * cs) / det, q = (xs * cc - xc * cs) / det;
    amplitude = std::hypot(p, q);
    double theta = std::atan2(p, q);
    if (theta < 0) theta += 2 * M_PI;
    return theta / (2 * M_PI) * 48000;
}

// With --adaptive, a live writer on the computer's clock that goes on
// writing through the outage: after the replug its tone plays on clean
// (whole frames, no stale converter output), and of the writer's stream no
// more is skipped than the time the device played silence: the restart
// starts at the latency held before, or later, never by throwing away
// what it had.
TEST(WaitCarryOver, AdaptiveGoesOnWithTheLiveWritersStream) {
    e2e_options o;
    o.scenario = "unplug_at=2500,replug_after_ms=50,signal_at=6000";
    o.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--wait", "--adaptive"};
    o.writer = pipe_writer::paced;
    const e2e_result r = run_brindlecast(o);
    expect_two_clean_runs(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const std::vector<wav_frame>& f = r.capture.frames;
    const auto stretches = audible_stretches(f, kGapFrames);
    ASSERT_GE(stretches.size(), 2u) << "the writer's tone did not break off and go on";
    // The outage is the longest silence; a writer the loaded machine held
    // up long enough to run the pipe dry adds a shorter one, said here.
    size_t k = 0;
    for (size_t i = 1; i + 1 < stretches.size(); ++i)
        if (stretches[i + 1].first - stretches[i].second > stretches[k + 1].first - stretches[k].second) k = i;
    if (stretches.size() > 2)
        std::printf("Note: %zu silences besides the outage's; the writer came up to %.1f ms late\n",
                    stretches.size() - 2, static_cast<double>(r.paced.most_late_ns) / 1e6);
    constexpr size_t kWindow = 4800;
    const size_t b0 = stretches[k].second, a1 = stretches[k + 1].first;
    ASSERT_GT(b0 - stretches[k].first, 2 * kWindow);
    ASSERT_GT(stretches[k + 1].second - a1, 2 * kWindow);
    double before_amplitude = 0, after_amplitude = 0;
    const double before = writer_frame_at(f, b0 - kWindow, kWindow, before_amplitude) + kWindow;
    const double after = writer_frame_at(f, a1 + kWindow, kWindow, after_amplitude) - kWindow;
    EXPECT_NEAR(before_amplitude, 0.5, 0.001);
    EXPECT_NEAR(after_amplitude, 0.5, 0.001) << "the tone after the replug is not the writer's whole";
    const double skipped = std::fmod(after - before + 48000, 48000);
    const double silent = static_cast<double>(a1 - b0);
    EXPECT_LE(skipped, silent + 480) << "skipped " << skipped << " writer frames over a silence of " << silent;
    // The silence is the outage (50 ms), the configuration and the warm-up
    // (about 100 ms here) and the start's priming (100 ms): no longer wait,
    // no longer priming into silence.
    EXPECT_LT(silent, 48000 * 0.4) << "the replug cost " << silent / 48 << " ms of silence";
    // Each stretch's tone, from 10 ms after it starts (the converter's
    // ramp in from silence) to its end: whole frames, nothing stale.
    long blocks = 0;
    for (const auto& [from, to] : stretches) {
        const std::vector<wav_frame> part(f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(to));
        const tone_check tone = check_tone(part, 48000, 1000.0, 480, 960);
        EXPECT_EQ(tone.blocks_over_80db, 0) << "from capture frame " << from << ": worst block " << tone.worst_block_db << " dB";
        blocks += tone.blocks;
    }
    EXPECT_GT(blocks, 200);
}

}  // namespace
