// The fault matrix: the whole program on the simulated device under every
// fault the device, the writer, the user and the console can produce. Each
// case checks the exit status and messages, that the device was released
// and handed back, that no transfer was freed in flight, and, where audio
// flowed, that every frame played is whole and in the writer's order.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "run_checks.h"

namespace {

const char kStopMessage[] = "\n\n\n\n\nCtrl+C detected, stopping...\n";

// Exit status 0 after a stop request, the device handed back in full and
// nothing freed under the USB stack.
void expect_clean_stop(const e2e_result& r, int stop_signal = SIGINT) {
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, stop_message_for(stop_signal)), 1u) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_exit").size(), 1u) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

// Frames whole, consecutive from the writer's first (or, when the writer may
// have started before the program drained the pipe, from the first frame
// played), at least one played.
void expect_audio_in_order(const e2e_result& r, bool from_first_frame = true) {
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const int64_t first = from_first_frame ? 1 : first_counter_played(r.capture.frames);
    const counter_check check = check_counter_capture(r.capture.frames, first);
    EXPECT_TRUE(check.ok) << describe(check);
}

// --- Start-up: every control request and every interface step failing ----------

struct startup_failure {
    const char* name;
    std::string scenario;
    std::string stderr_text;  // exactly
    size_t requests_sent;     // control transfers tried, the failing one included
};

void PrintTo(const startup_failure& f, std::ostream* os) { *os << f.name; }

const char* const kRequestLabels[] = {
    "Status Check",         "Set Initial Mode",       "Set Rate on Capture EP (0x86)", "Set Rate on Playback EP (0x02)",
    "Reg Write 1 (0x0d04)", "Reg Write 2 (0x0e00)",   "Reg Write 3 (0x0f00)",          "Reg Write 4 (Rate-Dep)",
    "Reg Write 5 (0x110b)", "Enable Streaming",
};

std::vector<startup_failure> startup_failures() {
    std::vector<startup_failure> cases;
    for (int n = 1; n <= 10; ++n)
        cases.push_back({kRequestLabels[n - 1], "fail_request=" + std::to_string(n),
                         std::string("  [FAIL] ") + kRequestLabels[n - 1] + ": LIBUSB_ERROR_PIPE\n", size_t(n)});
    cases.push_back({"enable_streaming_times_out", "fail_request=10,fail_request_error=TIMEOUT",
                     "  [FAIL] Enable Streaming: LIBUSB_ERROR_TIMEOUT\n", 10});
    cases.push_back({"set_configuration_refused", "set_configuration=ACCESS",
                     "  [FAIL] Set Configuration 1: LIBUSB_ERROR_ACCESS\n", 0});
    cases.push_back({"claim_0_refused", "claim_error0=BUSY", "  [FAIL] Claim Interface 0: LIBUSB_ERROR_BUSY\n", 0});
    cases.push_back({"claim_1_refused", "claim_error1=ACCESS", "  [FAIL] Claim Interface 1: LIBUSB_ERROR_ACCESS\n", 0});
    cases.push_back({"alt_setting_0_fails", "alt_error0=PIPE", "  [FAIL] Set Alt Setting on Intf 0: LIBUSB_ERROR_PIPE\n", 0});
    cases.push_back(
        {"alt_setting_1_fails", "alt_error1=NO_DEVICE", "  [FAIL] Set Alt Setting on Intf 1: LIBUSB_ERROR_NO_DEVICE\n", 0});
    for (startup_failure& c : cases) c.stderr_text += "Device configuration failed.\n";
    return cases;
}

class StartupFailure : public testing::TestWithParam<startup_failure> {};

TEST_P(StartupFailure, StopsAtTheFailingStepAndHandsTheDeviceBack) {
    const startup_failure& f = GetParam();
    e2e_options options;
    options.scenario = f.scenario;
    options.want_capture = false;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, f.stderr_text) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_control_transfer").size(), f.requests_sent) << describe(r);
    // Every request before the failing one was logged as done; none after it.
    for (size_t i = 0; i < 10; ++i) {
        const std::string ok = std::string("  [OK] ") + kRequestLabels[i] + " (returned ";
        EXPECT_EQ(r.out.find(ok) != std::string::npos, f.requests_sent > 0 && i + 1 < f.requests_sent)
            << kRequestLabels[i] << "\n" << describe(r);
    }
    EXPECT_EQ(r.out.find("Starting streams"), std::string::npos) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_submit_transfer").empty()) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_exit").empty()) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailure, testing::ValuesIn(startup_failures()),
                         [](const testing::TestParamInfo<startup_failure>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// --- Feedback faults while audio flows: the stream keeps going and recovers -----

struct feedback_fault {
    const char* name;
    std::string scenario;
    std::string loss_message;
};

void PrintTo(const feedback_fault& f, std::ostream* os) { *os << f.name; }

const feedback_fault kFeedbackFaults[] = {
    {"one_value_out_of_range", "feedback_value=500:0", "\nSync Lost (Bad Packet)!\n"},
    {"one_empty_packet", "feedback_empty=500", "\nSync Lost (Bad Packet)!\n"},
    {"one_packet_error", "feedback_packet_error=500", "\nSync Lost (Bad Packet)!\n"},
    {"burst_of_packet_errors", "feedback_packet_error=500*30", "\nSync Lost (Bad Packet)!\n"},
    {"burst_of_values_out_of_range", "feedback_value=500*40:200", "\nSync Lost (Bad Packet)!\n"},
    {"burst_of_empty_packets", "feedback_empty=500*25", "\nSync Lost (Bad Packet)!\n"},
    {"transfer_times_out", "feedback_transfer_status=500:TIMED_OUT",
     "\nSync Lost (URB Error: LIBUSB_TRANSFER_TIMED_OUT)!\n"},
    {"transfers_time_out_in_a_burst", "feedback_transfer_status=500*8:TIMED_OUT",
     "\nSync Lost (URB Error: LIBUSB_TRANSFER_TIMED_OUT)!\n"},
    {"transfer_fails", "feedback_transfer_status=500:ERROR", "\nSync Lost (URB Error: LIBUSB_TRANSFER_ERROR)!\n"},
};

class FeedbackFault : public testing::TestWithParam<feedback_fault> {};

TEST_P(FeedbackFault, SyncIsLostOnceAndRegainedWhileFramesStayInOrder) {
    const feedback_fault& f = GetParam();
    e2e_options options;
    options.scenario = f.scenario + ",signal_at=1500:SIGINT";
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 4;  // more than the run plays: the pipe never runs dry
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r);
    EXPECT_EQ(r.err, "") << describe(r);

    const size_t warmed = r.out.find("\nBuffer warmed up. Measuring steady-state performance.\n");
    const size_t lost = r.out.find(f.loss_message);
    ASSERT_NE(warmed, std::string::npos) << describe(r);
    ASSERT_NE(lost, std::string::npos) << describe(r);
    EXPECT_LT(warmed, lost) << describe(r);
    // One loss per fault, however long the burst: nothing is printed while sync is lost.
    EXPECT_EQ(count_of(r.out, "\nSync Lost"), 1u) << describe(r);
    const size_t regained = r.out.find("\nSync Acquired!\n", lost);
    ASSERT_NE(regained, std::string::npos) << "never recovered\n" << describe(r);
    EXPECT_NE(r.out.find("\nBuffer warmed up.", regained), std::string::npos) << describe(r);
    expect_audio_in_order(r);
}

INSTANTIATE_TEST_SUITE_P(Faults, FeedbackFault, testing::ValuesIn(kFeedbackFaults),
                         [](const testing::TestParamInfo<feedback_fault>& info) { return info.param.name; });

// --- The device unplugged while the program shuts down ---------------------------

TEST(FaultMatrix, UnpluggedDuringShutdownStillHandsBackAndFreesNothingInFlight) {
    e2e_options options;
    // The stop comes first; the device disappears while the monitor is joined
    // or the cancelled transfers are collected.
    options.scenario = "signal_at=600:SIGINT,unplug_at=630";
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 2;
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    expect_audio_in_order(r);
}

// --- The writer: gone and back, stalled, writing in odd sizes -------------------

// A writer killed mid-frame: the bytes it left of its last frame are a
// truncated frame; the next writer's frames must all arrive whole.
TEST(FaultMatrix, ANewWriterAfterOneThatDiedMidFramePlaysWholeFrames) {
    e2e_options options;
    options.scenario = "signal_at=4000:SIGINT";
    options.writer = pipe_writer::continuous;
    options.frames = 60000;
    // The first writer closes 3 bytes into frame 20001; the second starts with frame 20002.
    options.pause_at_byte = 20000 * 6 + 3;
    options.pause_ms = 300;
    options.reopen = true;
    options.stop_after_writer_done_ms = 300;
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames, 1, 20001);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_GT(check.last_counter, 20002) << "nothing of the second writer played\n" << describe(check);
}

TEST(FaultMatrix, AWriterThatStallsForASecondLeavesSilenceThenTheStreamGoesOn) {
    e2e_options options;
    options.scenario = "signal_at=4000:SIGINT";
    options.writer = pipe_writer::continuous;
    options.frames = 48000;
    options.pause_at_byte = 15000 * 6 + 1;
    options.pause_ms = 1000;
    options.stop_after_writer_done_ms = 300;
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_GT(check.last_counter, 15001) << describe(check);
    // A pipe holds far less than a second of audio, so the stall must show.
    EXPECT_FALSE(check.gaps.empty()) << describe(check);
}

class WriteSize : public testing::TestWithParam<int> {};

TEST_P(WriteSize, EveryFramePlayedIsWholeAndInOrder) {
    e2e_options options;
    options.scenario = "signal_at=8000:SIGINT";
    options.writer = pipe_writer::continuous;
    options.block_bytes = GetParam();
    options.frames = 24000;  // 144000 bytes: more than the pipe holds, so the program must read as it goes
    options.stop_after_writer_done_ms = 300;
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r);
    EXPECT_EQ(r.frames_written, options.frames) << describe(r);
    expect_audio_in_order(r);
}

INSTANTIATE_TEST_SUITE_P(Bytes, WriteSize, testing::Values(1, 5, 7, 4097));

// --- Stop requests at every stage ------------------------------------------------

class StopSignal : public testing::TestWithParam<int> {};

// The request comes while libusb_init reads the device's configuration:
// the device is never opened, nothing is configured or started, and the
// run ends cleanly with status 0.
TEST_P(StopSignal, DuringStartUpNothingIsOpened) {
    e2e_options options;
    options.signal_in_startup = true;
    options.stop_signal = GetParam();
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, stop_message_for(GetParam())), 1u) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_open").empty()) << describe(r);
    EXPECT_EQ(r.out.find("STARTING DEVICE CONFIGURATION"), std::string::npos) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_exit").size(), 1u) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

// The request comes while a configuration request is on the wire: the
// sequence ends after it (nothing more is sent, nothing is streamed), the
// device is handed back whole and the run ends with status 0.
TEST_P(StopSignal, DuringTheConfigurationItStopsAfterTheRequestInProgress) {
    for (int request : {1, 6, 10}) {
        e2e_options options;
        options.scenario = "signal_in_request=" + std::to_string(request) + ":" + std::to_string(GetParam());
        options.stop_signal = GetParam();
        const e2e_result r = run_brindlecast(options);
        expect_clean_stop(r, GetParam());
        EXPECT_EQ(r.err, "") << describe(r);
        EXPECT_EQ(events_of(r.trace, "call", "libusb_control_transfer").size(), static_cast<size_t>(request)) << describe(r);
        EXPECT_EQ(r.out.find("Starting streams"), std::string::npos) << describe(r);
        EXPECT_TRUE(events_of(r.trace, "call", "libusb_submit_transfer").empty()) << describe(r);
        EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    }
}

// A request from outside (kill) while audio flows.
TEST_P(StopSignal, WhileStreamingTheRunStopsWithFramesInOrder) {
    e2e_options options;
    options.writer = pipe_writer::continuous;
    options.frames = 24000;
    options.stop_after_writer_done_ms = 200;
    options.stop_signal = GetParam();
    const e2e_result r = run_brindlecast(options);
    expect_clean_stop(r, GetParam());
    EXPECT_EQ(r.err, "") << describe(r);
    expect_audio_in_order(r);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// --- Standard output that is not a terminal ---------------------------------------

struct console_case {
    const char* name;
    e2e_options::output to;
};

void PrintTo(const console_case& c, std::ostream* os) { *os << c.name; }

class Console : public testing::TestWithParam<console_case> {};

// The dashboard redrawn every millisecond, so that the monitor writes all the
// time while it holds the stream lock: into a file, or into a pipe that is
// full from the start and never read. Neither may hold up the stream or the
// shutdown.
TEST_P(Console, TheStreamAndTheShutdownNeverWaitForStandardOutput) {
    e2e_options options;
    options.stdout_to = GetParam().to;
    options.scenario = "signal_at=1500:SIGINT";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "1"};
    // Standard output cannot tell the writer when the program has drained
    // the pipe, so the writer starts at once; slower than the stream, so
    // that the drain finds the pipe empty soon and only takes what came
    // before it as stale.
    options.writer = pipe_writer::continuous;
    options.block_pause_ms = 20;
    options.frames = 48000 * 3;
    options.timeout_ms = 20000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << "the run hung\n" << describe(r);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    if (GetParam().to == e2e_options::output::file) {
        EXPECT_EQ(count_of(r.out, kStopMessage), 1u) << describe(r);
        EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
        // A file is a log: the plain status line, not the dashboard.
        EXPECT_NE(r.out.find("\nHealth: "), std::string::npos) << describe(r);
        EXPECT_EQ(r.out.find("Stream Health"), std::string::npos) << describe(r);
    }
    expect_audio_in_order(r, false);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Console,
                         testing::Values(console_case{"file", e2e_options::output::file},
                                         console_case{"unread_pipe", e2e_options::output::unread_pipe}),
                         [](const testing::TestParamInfo<console_case>& info) { return info.param.name; });

}  // namespace
