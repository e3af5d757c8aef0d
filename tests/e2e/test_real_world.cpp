// Where users put the program: output piped into a reader that goes away, a
// terminal that stops reading, a long monitor period, packets the host
// controller loses, transfers the USB stack refuses at the start.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "run_checks.h"

namespace {

// The whole hand-back, the USB library ended, nothing freed in flight.
void expect_full_handback(const e2e_result& r) {
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_exit").size(), 1u) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

// The writer's frames whole and in order from the first one played (the
// writer may start before the drain) to its very last one.
void expect_every_frame_to_the_end(const e2e_result& r) {
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames, first_counter_played(r.capture.frames));
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.last_counter, r.frames_written) << describe(check);
    EXPECT_EQ(silence_not_from_the_device(r, check), "") << describe(check);
}

// `brindlecast ... | head`: the reader exits while the run goes on, then
// Ctrl+C. Writing to it must neither kill the program (SIGPIPE) nor stop it.
TEST(RealWorld, OutputToAReaderThatExitsLosesTheOutputNotTheHandback) {
    for (bool minimal : {false, true}) {
        e2e_options options;
        options.scenario = "signal_at=1500:SIGINT";
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "5"};
        if (minimal) options.args.push_back("--minimal-log");
        options.close_stdout_after_text = "--- Playback active";
        options.writer = pipe_writer::continuous;
        options.frames = 48000;
        const e2e_result r = run_brindlecast(options);
        ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(r.err, "") << describe(r);
        expect_full_handback(r);
    }
}

// Standard output is shared with the shell and, under 2>&1, with standard
// error: the program must not switch that description to non-blocking mode
// (which would lose "Device not found" and upset every other process on it).
TEST(RealWorld, TheSharedStandardOutputKeepsItsBlockingMode) {
    e2e_options options;
    options.scenario = "signal_at=600:SIGINT";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    ASSERT_GE(r.stdout_status_flags, 0) << describe(r);
    EXPECT_EQ(r.stdout_status_flags & O_NONBLOCK, 0) << describe(r);
}

// A terminal nobody reads (Ctrl+S, a stalled ssh session): frames every
// millisecond fill it at once. The device must go on getting every packet,
// and the stop must still end the run.
TEST(RealWorld, ATerminalThatStopsReadingHoldsUpNeitherTheStreamNorTheStop) {
    for (bool minimal : {false, true}) {
        e2e_options options;
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "1"};
        if (minimal) options.args.push_back("--minimal-log");
        options.stdout_to = e2e_options::output::unread_pty;
        options.writer = pipe_writer::continuous;
        options.frames = 48000 * 3;
        options.stop_after_writer_done_ms = 500;
        options.timeout_ms = 25000;
        const e2e_result r = run_brindlecast(options);
        SKIP_WITHOUT_PSEUDO_TERMINAL(r);
        ASSERT_FALSE(r.timed_out) << "the run hung\n" << describe(r);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_EQ(r.err, "") << describe(r);
        expect_full_handback(r);
        expect_every_frame_to_the_end(r);
    }
}

// The monitor's period does not hold up a stop: a minute-long period, and
// the run ends long before the harness gives up (25 s).
TEST(RealWorld, AStopDoesNotWaitForALongMonitorPeriod) {
    for (bool minimal : {false, true}) {
        e2e_options options;
        options.scenario = "signal_at=500:SIGINT";
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "60000"};
        if (minimal) options.args.push_back("--minimal-log");
        options.timeout_ms = 25000;
        const e2e_result r = run_brindlecast(options);
        ASSERT_FALSE(r.timed_out) << "the stop waited for the period\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
        EXPECT_EQ(count_of(r.out, stop_message_for(SIGINT)), 1u) << describe(r);
        expect_full_handback(r);
    }
}

// The screen at the stop: the last frame stays, the stop message follows it
// and nothing is drawn after it; a status line is ended before the shutdown.
TEST(RealWorld, NothingIsDrawnAfterTheStopMessage) {
    for (bool minimal : {false, true}) {
        e2e_options options;
        options.scenario = "signal_at=800:SIGTERM";
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "1"};
        options.stdout_to = e2e_options::output::captured_pty;  // where frames are redrawn
        if (minimal) options.args.push_back("--minimal-log");
        const e2e_result r = run_brindlecast(options);
        SKIP_WITHOUT_PSEUDO_TERMINAL(r);
        ASSERT_TRUE(r.exited) << describe(r);
        const size_t at = r.out.find(stop_message_for(SIGTERM));
        ASSERT_NE(at, std::string::npos) << describe(r);
        const std::string before = r.out.substr(0, at), after = r.out.substr(at);
        EXPECT_NE(before.find(minimal ? "Health: " : "--- TASCAM US-144MKII Stream Health ---"), std::string::npos)
            << describe(r);
        EXPECT_EQ(after.find("Health"), std::string::npos) << describe(r);
        EXPECT_EQ(after.find('\r'), std::string::npos) << describe(r);
    }
}

// Packets the host controller could not send show: the health word is not
// STABLE and the run summary counts them.
TEST(RealWorld, LostPlaybackPacketsAreCountedAndShown) {
    e2e_options options;
    options.scenario = "playback_packet_error=1000*3,signal_at=2000:SIGINT";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--log-interval", "20"};
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("Health: UNSTABLE"), std::string::npos) << describe(r);
    const std::string summary = run_summary_line(r);
    EXPECT_NE(summary.find(", 3 packets lost ("), std::string::npos) << describe(r);
    // With the frames they carried: a packet holds 5 to 7 frames at 48000 Hz
    // (the device never heard them), not bytes, not one a packet.
    const size_t frames_at = summary.find(" packets lost (");
    ASSERT_NE(frames_at, std::string::npos) << describe(r);
    const long lost_frames = std::strtol(summary.c_str() + frames_at + 15, nullptr, 10);
    EXPECT_GE(lost_frames, 3 * 5) << summary;
    EXPECT_LE(lost_frames, 3 * 7) << summary;
    EXPECT_NE(summary.find(" 0 underruns, 0 overruns, 0 sync losses\n"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err, "") << "standard error stays quiet\n" << describe(r);
    expect_full_handback(r);
}

// A clean run's summary: what played, and nothing lost.
TEST(RealWorld, TheRunSummaryOfACleanRun) {
    e2e_options options;
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 2;
    options.stop_after_writer_done_ms = 300;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(run_summary_line(r),
              "Run summary: 2.0 s of audio played (96000 frames), 0 packets lost (0 frames), 0 underruns, 0 overruns, 0 "
              "sync losses\n")
        << describe(r);
}

}  // namespace

namespace {

// The widest line the monitor drew (the dashboard's lines and the status
// line), between two line breaks ('\n' or '\r'), escape sequences taking no
// column. Messages and the start-up report are written once, never redrawn,
// and may wrap.
int widest_drawn_line(const std::string& text) {
    int widest = 0;
    std::string line;
    auto finish = [&] {
        static const char* kDrawn[] = {"Health", "Buffer: [", "Interval (ms)", "Errors   ", "Source   "};
        for (const char* mark : kDrawn)
            if (line.find(mark) != std::string::npos) widest = std::max(widest, static_cast<int>(line.size()));
        line.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\033') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            }
            continue;
        }
        if (c == '\n' || c == '\r')
            finish();
        else
            line += c;
    }
    finish();
    return widest;
}

struct output_case {
    const char* what;
    std::vector<std::string> extra_args;
    e2e_options::output to;
    int columns;         // of the terminal
    int resize_columns;  // 0: never resized
    bool dashboard;      // the dashboard is drawn (at the end, after a resize)
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.what; }

const output_case kOutputs[] = {
    {"dashboard_into_a_file", {}, e2e_options::output::file, 0, 0, false},
    {"status_line_into_a_pipe", {"--minimal-log"}, e2e_options::output::captured, 0, 0, false},
    {"adaptive_dashboard_into_a_pipe", {"--adaptive"}, e2e_options::output::captured, 0, 0, false},
    {"adaptive_dashboard_80_columns", {"--adaptive"}, e2e_options::output::captured_pty, 80, 0, true},
    {"adaptive_status_line_80_columns", {"--adaptive", "--minimal-log"}, e2e_options::output::captured_pty, 80, 0,
     false},
    {"dashboard_50_columns", {}, e2e_options::output::captured_pty, 50, 0, false},
    {"dashboard_widened_from_40_to_100", {}, e2e_options::output::captured_pty, 40, 100, true},
    {"dashboard_narrowed_from_100_to_40", {}, e2e_options::output::captured_pty, 100, 40, false},
};

class OutputFits : public testing::TestWithParam<output_case> {};

// A log (a file, a pipe: the journal) gets one plain status line a period,
// each ending in a line end, with no escape sequence and no carriage return.
// A terminal gets lines that fit its width, the status line where it is
// narrower than the dashboard, and follows a resize.
TEST_P(OutputFits, WhereItGoes) {
    const output_case& c = GetParam();
    e2e_options options;
    options.scenario = "signal_at=1500:SIGINT";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--log-interval", "20"};
    options.args.insert(options.args.end(), c.extra_args.begin(), c.extra_args.end());
    options.writer = pipe_writer::continuous;
    options.frames = 48000 * 3;
    options.stdout_to = c.to;
    options.pty_columns = c.columns;
    if (c.resize_columns > 0) {
        options.resize_after_text = c.columns >= 64 ? "Stream Health" : "Health: ";
        options.resize_columns = c.resize_columns;
    }
    const e2e_result r = run_brindlecast(options);
    SKIP_WITHOUT_PSEUDO_TERMINAL(r);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    const std::string& out = r.out;
    ASSERT_NE(out.find("Cleanup complete."), std::string::npos) << describe(r);
    const size_t resized_at = c.resize_columns > 0 ? out.find(options.resize_after_text) : std::string::npos;
    if (c.columns == 0) {
        EXPECT_EQ(out.find('\033'), std::string::npos) << describe(r);
        EXPECT_EQ(out.find('\r'), std::string::npos) << describe(r);
        EXPECT_GE(count_of(out, "\nHealth: "), 3u) << describe(r);
        EXPECT_EQ(out.find("Stream Health"), std::string::npos) << describe(r);
        for (size_t at = out.find("\nHealth: "); at != std::string::npos; at = out.find("\nHealth: ", at + 1)) {
            const size_t end = out.find('\n', at + 1);
            ASSERT_NE(end, std::string::npos) << describe(r);
            EXPECT_NE(out[end - 1], ' ') << "a plain line ends without the terminal's padding";
        }
        return;
    }
    // Before the resize, everything drawn fits the first width; after it,
    // the last frames fit the new one.
    const std::string before = out.substr(0, resized_at);
    EXPECT_LE(widest_drawn_line(before), c.columns - 1) << describe(r);
    const int final_columns = c.resize_columns > 0 ? c.resize_columns : c.columns;
    const std::string tail = out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_LE(widest_drawn_line(tail), final_columns - 1) << describe(r);
    EXPECT_EQ(tail.find("Stream Health") != std::string::npos, c.dashboard) << describe(r);
    EXPECT_NE(tail.find("Health: "), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFits, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<output_case>& info) { return std::string(info.param.what); });

}  // namespace
