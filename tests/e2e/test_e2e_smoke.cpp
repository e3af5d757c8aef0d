// The program on the simulated device, from start to exit.
#include <gtest/gtest.h>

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
