// The whole program on the simulated device: every way a run can end, what it
// says, and how it hands the device back; and what reaches the device's
// converter when a writer feeds the pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_run.h"
#include "run_checks.h"

namespace {

const char kStopMessage[] = "\n\n\n\n\nCtrl+C detected, stopping...\n";

// Stands for the first message of a run whose device went away: the playback
// handler's error, or a refused resubmission of either kind.
const char kUnplugged[] = "<unplugged>";
const char* const kUnpluggedMessages[] = {"\nPlayback callback error: LIBUSB_TRANSFER_NO_DEVICE\n",
                                          "\nError resubmitting feedback transfer\n",
                                          "\nError resubmitting playback transfer\n"};

// Where line (or, for kUnplugged, the first of its messages) stands in err from `from` on.
size_t find_message(const std::string& err, const std::string& line, size_t from, size_t& length) {
    if (line != kUnplugged) {
        length = line.size();
        return err.find(line, from);
    }
    size_t best = std::string::npos;
    for (const char* message : kUnpluggedMessages) {
        const size_t at = err.find(message, from);
        if (at < best) {
            best = at;
            length = std::char_traits<char>::length(message);
        }
    }
    return best;
}

struct way_out {
    const char* name;
    std::string scenario;
    int exit_status;
    std::vector<std::string> stderr_has;  // in this order
    std::string handback;
    bool exits_usb;  // libusb_exit called
    bool streamed;   // reached "Playback active"
    // A counter writer fills the pipe from the start of playback; with
    // audio_lost, some of its audio is in flight when the run ends.
    bool with_writer = false;
    bool audio_lost = false;
};

void PrintTo(const way_out& w, std::ostream* os) { *os << w.name; }

const way_out kWaysOut[] = {
    {"device_absent", "present=0", 1, {"Device not found: no TASCAM US-144MKII (USB ID 0644:8020) is attached.\n"}, "", false, false},
    {"detach_refused_on_0", "detach_error0=ACCESS", 1,
     {"Could not detach kernel driver for interface 0: LIBUSB_ERROR_ACCESS\n"}, "release 1,release 0,attach 0,close",
     false, false},
    {"detach_refused_on_1", "detach_error1=BUSY", 1,
     {"Could not detach kernel driver for interface 1: LIBUSB_ERROR_BUSY\n"}, kFullHandback, false, false},
    {"configuration_fails", "fail_request=7", 1,
     {"  [FAIL] Reg Write 3 (0x0f00): LIBUSB_ERROR_PIPE\n", "Device configuration failed.\n"}, kFullHandback, false,
     false},
    {"playback_transfer_not_allocated", "alloc_fail=2", 1, {"Could not allocate a playback transfer.\n"},
     kFullHandback, false, false},
    {"feedback_transfer_not_allocated", "alloc_fail=7", 1, {"Could not allocate a feedback transfer.\n"},
     kFullHandback, false, false},
    // The USB stack refusing a first submission (usbfs does, for a packet
    // longer than the endpoint allows) leaves no stream to speak of.
    {"first_submission_refused", "refuse_submit=0*1:INVALID_PARAM", 1,
     {"Could not submit playback transfer 1: LIBUSB_ERROR_INVALID_PARAM\n"}, kFullHandback, false, false},
    {"first_feedback_submission_refused", "feedback_submit_error=1:NO_MEM", 1,
     {"Could not submit feedback transfer 1: LIBUSB_ERROR_NO_MEM\n"}, kFullHandback, false, false},
    // The monitor thread cannot be started: the run ends as a failure, with
    // the lines of the streaming stage and the full hand-back.
    {"monitor_thread_not_started", "thread_create_fail=1", 1, {"Failed to create logging thread.\n"},
     kFullHandback, true, true},
    // The kernel-driver query failing is taken as a bound driver: the detach
    // is tried, and the interface offered back at the end.
    {"driver_query_fails", "driver_query_error0=IO,signal_at=300:SIGINT", 0, {}, kFullHandback, true, true},
    // Stop signals from another thread at a random moment, inside the
    // program's own output, and while the monitor holds the stream lock.
    {"signal_from_another_thread", "signal_thread_at=400:SIGTERM", 0, {}, kFullHandback, true, true},
    {"signal_inside_an_output_call", "signal_in_output=3:SIGINT", 0, {}, kFullHandback, true, true},
    {"signal_while_the_lock_is_held", "signal_in_lock=5:SIGHUP", 0, {}, kFullHandback, true, true},
    // Interfaces without a driver are offered to the kernel, which has none
    // for them here: that is no failure and says nothing.
    {"no_kernel_driver_bound", "kernel_driver=0,signal_at=300:SIGINT", 0, {}, kFullHandback, true, true},
    {"stopped_by_sigint", "signal_at=300:SIGINT", 0, {}, kFullHandback, true, true},
    {"stopped_by_sigterm", "signal_at=300:SIGTERM", 0, {}, kFullHandback, true, true},
    {"stopped_by_sighup", "signal_at=300:SIGHUP", 0, {}, kFullHandback, true, true},
    {"playback_error", "playback_transfer_status=300:ERROR", 1,
     {"\nPlayback callback error: LIBUSB_TRANSFER_ERROR\n"}, kFullHandback, true, true},
    // Which handler meets the vanished device first depends on which of its
    // transfers was queued longest; any of them ends the run (see kUnplugged).
    {"unplugged_while_warming_up", "feedback_invalid_until=5000,unplug_at=300", 1, {kUnplugged}, kFullHandback,
     true, true, true},
    {"unplugged_while_acquired", "unplug_at=400", 1, {kUnplugged}, kFullHandback, true, true, true, true},
    {"unplugged_while_playing", "unplug_at=1500", 1, {kUnplugged}, kFullHandback, true, true, true, true},
};

// The run summary counts as played what the device took and nothing else:
// the writer's frames the capture holds, each once and in order (a packet
// still queued when the device went away never reached it); and as lost
// the packets that came back not sent, with the frames they carried.
void expect_summary_is_what_the_device_took(const e2e_result& r, bool audio_in_flight) {
    const std::vector<run_summary> summaries = run_summaries(r.out);
    ASSERT_EQ(summaries.size(), 1u) << describe(r);
    const run_summary& s = summaries[0];
    ASSERT_TRUE(s.found) << run_summary_line(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    int64_t played = 0;
    if (check.audio_frames > 0) {
        EXPECT_TRUE(check.ok) << describe(check);
        played = check.last_counter;
    }
    EXPECT_EQ(s.played_frames, played) << run_summary_line(r) << describe(check);
    EXPECT_NEAR(s.seconds, static_cast<double>(played) / 48000, 0.05) << run_summary_line(r);
    const unsent_packets unsent = playback_packets_not_sent(r);
    EXPECT_EQ(s.lost_packets, unsent.packets) << run_summary_line(r);
    EXPECT_EQ(s.lost_frames, unsent.frames) << run_summary_line(r);
    // Pulled while the writer's audio was queued: that audio is lost, not played.
    if (audio_in_flight) {
        EXPECT_GT(played, 0) << describe(r);
        EXPECT_GT(s.lost_frames, 0) << run_summary_line(r);
    }
}

class WaysOut : public testing::TestWithParam<way_out> {};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer starts threads through pthread_create itself, so a fault
// on the n-th call counts its calls too and lands elsewhere: that fault is
// exercised by the plain and ASan suites.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(WaysOut, ExitStatusMessagesAndHandback) {
    const way_out& w = GetParam();
    if (kThreadSanitizer && w.scenario.find("thread_create_fail") != std::string::npos)
        GTEST_SKIP() << "the n-th pthread_create is not the program's own under ThreadSanitizer";
    e2e_options options;
    options.scenario = w.scenario;
    if (w.with_writer) {
        options.writer = pipe_writer::continuous;
        options.frames = 48000 * 10;
    }
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, w.exit_status) << describe(r);

    size_t from = 0;
    for (const std::string& line : w.stderr_has) {
        size_t length = 0;
        const size_t at = find_message(r.err, line, from, length);
        EXPECT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << describe(r);
        if (at != std::string::npos) from = at + length;
    }
    if (w.stderr_has.empty()) {
        EXPECT_EQ(r.err, "") << describe(r);
    }

    // Every way out after the USB library started ends the same way.
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_EQ(device_handback(r), w.handback) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_exit").size(), w.exits_usb ? 1u : 0u) << describe(r);
    EXPECT_EQ(r.out.find("--- Playback active. Press Ctrl+C to stop. ---") != std::string::npos, w.streamed)
        << describe(r);
    const bool stopped_on_request = w.scenario.find("signal_") != std::string::npos;
    const int stop_signal = w.scenario.find("SIGTERM") != std::string::npos  ? SIGTERM
                            : w.scenario.find("SIGHUP") != std::string::npos ? SIGHUP
                                                                             : SIGINT;
    EXPECT_EQ(count_of(r.out, stop_message_for(stop_signal)), stopped_on_request ? 1u : 0u) << describe(r);
    EXPECT_EQ(count_of(r.out, "stopping..."), stopped_on_request ? 1u : 0u) << describe(r);
    // One line says whether real-time scheduling was obtained.
    EXPECT_EQ(count_of(r.out, "\nReal-time: "), w.streamed ? 1u : 0u) << describe(r);
    // Every run that streamed ends with its summary, whatever ended it.
    EXPECT_EQ(run_summary_line(r).empty(), !w.streamed) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    if (w.streamed) expect_summary_is_what_the_device_took(r, w.audio_lost);
}

INSTANTIATE_TEST_SUITE_P(Runs, WaysOut, testing::ValuesIn(kWaysOut),
                         [](const testing::TestParamInfo<way_out>& info) { return info.param.name; });

TEST(RunControl, MissingPipeEndsBeforeAnythingStarts) {
    e2e_options options;
    options.args = {"-r", "48000", "-p", "2", "--pipe", "/nonexistent/brindlecast.pipe"};
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1);
    // The system's reason first, as perror writes it; then the path and how
    // to create it (the exact hints are checked with the user's errors).
    EXPECT_EQ(r.err.rfind("Error opening FIFO pipe: No such file or directory\nHint: /nonexistent/brindlecast.pipe ", 0),
              0u)
        << describe(r);
    EXPECT_EQ(r.out.find("Cleanup complete."), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.rfind("--- Brindlecast ---\n", 0), 0u) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_init").empty());
}

TEST(RunControl, ARefusedResubmissionEndsTheRunAsAFailure) {
    e2e_options options;
    options.scenario = "refuse_submit=300:IO";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    const bool playback = r.err.find("\nError resubmitting playback transfer\n") != std::string::npos;
    const bool feedback = r.err.find("\nError resubmitting feedback transfer\n") != std::string::npos;
    EXPECT_TRUE(playback || feedback) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_exit").size(), 1u) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

TEST(RunControl, ASecondStopRequestStillSaysItOnceAndHandsBackWhole) {
    e2e_options options;
    options.scenario = "signal_at=300:SIGINT";
    options.stop_after_text = "Ctrl+C detected";  // a second SIGINT while shutting down
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, kStopMessage), 1u) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
}

TEST(RunControl, DashboardModeReservesFiveLinesAndStatusModeNone) {
    const std::string active = "\n--- Playback active. Press Ctrl+C to stop. ---\n";
    for (bool minimal : {false, true}) {
        e2e_options options;
        options.scenario = "signal_at=200:SIGINT";
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}"};
        options.stdout_to = e2e_options::output::captured_pty;
        if (minimal) options.args.push_back("--minimal-log");
        const e2e_result r = run_brindlecast(options);
        SKIP_WITHOUT_PSEUDO_TERMINAL(r);
        ASSERT_TRUE(r.exited) << describe(r);
        const size_t at = r.out.find(active);
        ASSERT_NE(at, std::string::npos) << describe(r);
        std::string after = r.out.substr(at + active.size());
        // The handlers' messages come first, each in place of what was drawn.
        const std::string warmed = "Buffer warmed up. Measuring steady-state performance.\n";
        if (after.find(warmed) != std::string::npos) after = after.substr(after.find(warmed) + warmed.size());
        if (minimal) {
            EXPECT_EQ(after.find("\033[5A"), std::string::npos) << describe(r);
            EXPECT_NE(after.find("Health: "), std::string::npos) << describe(r);
        } else {
            EXPECT_EQ(after.rfind("\n\n\n\n\n\033[5A", 0), 0u) << describe(r);
            EXPECT_NE(after.find("--- TASCAM US-144MKII Stream Health ---\n"), std::string::npos) << describe(r);
        }
    }
}

// What the user hears: a counter stream written in 4096-byte blocks comes out
// of the converter whole, in order, once each, with silence only before it
// starts and after it ends.
class CleanRun : public testing::TestWithParam<int> {};

TEST_P(CleanRun, EveryFrameOfTheWriterPlaysOnceInOrder) {
    const int rate = GetParam();
    e2e_options options;
    // Feedback stays invalid for 300 ms so that the whole stream is in the
    // (enlarged) pipe before the stream warms up.
    options.scenario = "feedback_invalid_until=300,signal_at=1600:SIGINT";
    options.args = {"-r", std::to_string(rate), "-p", "2", "--pipe", "{pipe}", "--minimal-log"};
    options.writer = pipe_writer::continuous;
    options.block_bytes = 4096;
    options.pipe_bytes = 1 << 20;
    options.frames = rate;  // one second
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    EXPECT_EQ(r.capture.rate, rate);
    EXPECT_EQ(r.frames_written, rate) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, rate) << describe(check);
    EXPECT_EQ(silence_not_from_the_device(r, check), "");
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Rates, CleanRun, testing::Values(44100, 48000, 88200, 96000));

// A writer slower than the stream leaves the pipe short of whole frames again
// and again: every frame still arrives whole and in order, with silence
// where the pipe ran dry.
TEST(RunControl, ASlowWriterInOddBlocksKeepsFramesWhole) {
    e2e_options options;
    options.scenario = "signal_at=1500:SIGINT";
    options.writer = pipe_writer::continuous;
    options.block_bytes = 4097;
    options.block_pause_ms = 20;  // about 200 kB/s against the 288 kB/s the stream takes
    options.frames = 40000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_GT(check.audio_frames, 0) << describe(check);
    // The silence here is the program's (the pipe ran dry), not the device's.
    EXPECT_NE(silence_not_from_the_device(r, check), "") << "the pipe never ran dry; the case shows nothing\n"
                                                         << describe(check);
}

// Audio that waited in the pipe before the program started is stale and is
// never played, and what follows it starts on a frame boundary.
TEST(RunControl, StaleDataIsDrainedNotPlayed) {
    e2e_options options;
    options.scenario = "feedback_invalid_until=300,signal_at=1200:SIGINT";
    // The writer's first 12293 bytes wait in the pipe before the program
    // opens it: 2048 whole frames and 5 bytes of the 2049th.
    options.stale_bytes = 4096 * 3 + 5;
    options.writer = pipe_writer::continuous;
    options.pipe_bytes = 1 << 20;
    options.frames = 24000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames, 2049);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, 24000 - 2048) << describe(check);
    EXPECT_EQ(silence_not_from_the_device(r, check), "");
}

// A writer that was already writing when the program started loses only what
// waited in the pipe then; the rest of its stream plays, whole and in order.
TEST(RunControl, TheDrainTakesOnlyWhatWaitedWhenItStarted) {
    e2e_options options;
    options.scenario = "feedback_invalid_until=300,signal_at=2000:SIGINT";
    options.writer = pipe_writer::continuous;
    options.write_after_text = "";  // writing from the moment the program opens the pipe
    options.frames = 48000;         // 288 000 bytes against a pipe of 65 536
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check first_look = check_counter_capture(r.capture.frames);
    ASSERT_GE(first_look.first_audio_index, 0) << describe(first_look);
    const int64_t first = r.capture.frames[static_cast<size_t>(first_look.first_audio_index)].left;
    const counter_check check = check_counter_capture(r.capture.frames, first);
    EXPECT_TRUE(check.ok) << describe(check);
    // At most one pipeful was stale; everything after it reached the device.
    EXPECT_LE(first - 1, 65536 / 6 + 1) << describe(check);
    EXPECT_EQ(check.last_counter, 48000) << describe(check);
    EXPECT_EQ(check.audio_frames, 48000 - (first - 1)) << describe(check);
}

// The pipe holds as much audio as the chosen profile means to wait: at
// 48000 Hz, buffer samples x 24 frames x 6 bytes rounded up to a power-of-two
// number of 4 KiB pages.
TEST(RunControl, ThePipeIsSizedForTheProfile) {
    const int expected[5] = {8192, 16384, 32768, 65536, 131072};  // 48, 64, 128, 256, 512 samples
    for (int profile = 0; profile < 5; ++profile) {
        e2e_options options;
        options.scenario = "signal_at=100:SIGINT";
        options.args = {"-r", "48000", "-p", std::to_string(profile), "--pipe", "{pipe}", "--minimal-log"};
        options.writer = pipe_writer::continuous;
        options.frames = 480;
        const e2e_result r = run_brindlecast(options);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.pipe_capacity, expected[profile]) << "profile " << profile;
    }
}

// Whatever the run found, every interface that has a driver in the kernel
// has it bound again at the end: one a killed run left detached included.
TEST(RunControl, EveryInterfaceEndsWithTheDriverTheKernelHasForIt) {
    struct driver_case {
        const char* scenario;
        int bound0, bound1;
    };
    const driver_case cases[] = {
        {"", 1, 1},
        {"driver_left_detached=1", 1, 1},
        {"driver_left_detached0=1", 1, 1},
        {"kernel_driver0=0,driver_left_detached1=1", 0, 1},
        {"kernel_driver=0", 0, 0},
        {"driver_left_detached=1,fail_request=3", 1, 1},
    };
    for (const driver_case& c : cases) {
        e2e_options options;
        options.scenario = std::string(c.scenario) + (c.scenario[0] != '\0' ? "," : "") + "signal_at=200:SIGINT";
        const e2e_result r = run_brindlecast(options);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.err.find("kernel driver"), std::string::npos) << c.scenario << "\n" << describe(r);
        const std::vector<trace_event> summary = events_of(r.trace, "summary");
        ASSERT_EQ(summary.size(), 1u) << c.scenario;
        EXPECT_EQ(event_number(summary[0], "bound0"), c.bound0) << c.scenario << "\n" << describe(r);
        EXPECT_EQ(event_number(summary[0], "bound1"), c.bound1) << c.scenario << "\n" << describe(r);
    }
}

// Cancelled transfers (of a device that stopped answering) that take 1.8 s to come back hold the stop up (it
// waits up to 2 s for them); a second Ctrl+C 100 ms into the stop ends it at once:
// the interfaces are released, given back and the device closed right after
// it, and the process ends (the transfers left to the kernel, no
// libusb_exit under them), with status 0.
TEST(RunControl, ASecondStopRequestEndsTheStopAtOnce) {
    for (bool second : {false, true}) {
        e2e_options options;
        // The device stopped answering just before: the transfers stay in flight for the cancellation.
        options.scenario = std::string("cancel_delay_ms=1800,cancel_jitter_ms=0,signal_at=300:SIGINT,"
                                       "endpoint_silent=0x02@290,endpoint_silent=0x81@290") +
                           (second ? ",signal_thread_at=400:SIGINT" : "");
        const e2e_result r = run_brindlecast(options);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(count_of(r.out, kStopMessage), 1u) << describe(r);
        EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
        EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
        const std::vector<trace_event> closes = events_of(r.trace, "call", "libusb_close");
        ASSERT_EQ(closes.size(), 1u) << describe(r);
        const int64_t closed_ms = event_number(closes[0], "t") / 1000;
        const std::vector<trace_event> signals = events_of(r.trace, "signal");
        ASSERT_EQ(signals.size(), second ? 2u : 1u) << describe(r);
        const int64_t last_signal_ms = event_number(signals.back(), "t") / 1000;
        if (second) {
            // Without the second request the close comes 1.8 s after the first.
            EXPECT_LT(closed_ms - last_signal_ms, 900) << describe(r);
            EXPECT_TRUE(events_of(r.trace, "call", "libusb_exit").empty()) << describe(r);
        } else {
            EXPECT_GE(closed_ms - last_signal_ms, 1700) << describe(r);
        }
    }
}

}  // namespace
