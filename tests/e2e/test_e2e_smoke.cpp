// The program on the simulated device, from start to exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_run.h"
#include "run_checks.h"

TEST(E2eSmoke, AbsentDeviceIsReportedAndCleanedUp) {
    e2e_options options;
    options.scenario = "present=0";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("Device not found: no TASCAM US-144MKII (USB ID 0644:8020) is attached.\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete."), std::string::npos) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_claim_interface").size(), 0u);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
}

TEST(E2eSmoke, CounterStreamPlaysWholeAndInOrder) {
    e2e_options options;
    // Feedback stays invalid for 300 ms, long enough for every frame to be
    // waiting in the pipe before the stream warms up; SIGINT at 1.5 s.
    options.scenario = "feedback_invalid_until=300,signal_at=1500:SIGINT";
    options.writer = pipe_writer::all_at_once;
    options.frames = 48000;  // one second
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete."), std::string::npos) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok);
    EXPECT_EQ(r.capture.rate, 48000);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, r.frames_written) << describe(check);
    EXPECT_EQ(silence_not_from_the_device(r, check), "");
    const std::vector<trace_event> summary = events_of(r.trace, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(event_number(summary[0], "protocol_errors"), 0);
    EXPECT_EQ(event_number(summary[0], "reattached0"), 1);
    EXPECT_EQ(event_number(summary[0], "reattached1"), 1);
}

// A writer command's processes end with the run, whether the command was
// still running (a player whose shell the harness kills) or had left one in
// the background: a player left behind would play into the next test's
// PipeWire node.
TEST(E2eHarness, NothingAWriterCommandStartedOutlivesTheRun) {
    struct leftover_case {
        const char* name;
        const char* command;  // %s: where it writes its child's pid
    };
    for (const leftover_case& c : {leftover_case{"still running", "sleep 60 & echo $! > %s; wait"},
                                   leftover_case{"done, a child in the background", "sleep 60 & echo $! > %s"}}) {
        SCOPED_TRACE(c.name);
        char pid_file[] = "/tmp/brindlecast-leftover-XXXXXX";
        const int fd = mkstemp(pid_file);
        ASSERT_GE(fd, 0);
        close(fd);
        char command[256];
        std::snprintf(command, sizeof command, c.command, pid_file);
        e2e_options options;
        options.scenario = "signal_at=1000:SIGINT";
        options.writer = pipe_writer::command;
        options.writer_command = command;
        const e2e_result r = run_brindlecast(options);
        std::ifstream in(pid_file);
        long child = 0;
        in >> child;
        std::remove(pid_file);
        ASSERT_TRUE(r.exited) << describe(r);
        ASSERT_GT(child, 1) << "the command did not start its child";
        // Killed, it is gone once its new parent has reaped it (a zombie until then).
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string pid, name, state;
            ended = !(stat >> pid >> name >> state) || state == "Z";
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(ended) << "the command's child " << child << " outlived the run";
        if (!ended) kill(static_cast<pid_t>(child), SIGKILL);
    }
}
