// --wait without PipeWire: an absent interface is waited for instead of
// ending the run, an unplugged one is handed back and waited for again, and
// a stop request ends either wait with status 0 and the usual cleanup.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "e2e_run.h"
#include "run_checks.h"

namespace {

struct wait_case {
    const char* what;
    const char* scenario;
    const char* waiting_text;  // what the program says when it starts to wait
    int stop_signal;
    bool streamed;  // the interface was there first
};

const wait_case kCases[] = {
    {"absent_then_ctrl_c", "present=0", "Waiting for the interface to be plugged in", SIGINT, false},
    {"absent_then_sigterm", "present=0", "Waiting for the interface to be plugged in", SIGTERM, false},
    {"unplugged_then_ctrl_c", "unplug_at=400", "Waiting for it to be replugged", SIGINT, true},
};

class Wait : public testing::TestWithParam<wait_case> {};

TEST_P(Wait, WaitsAndAStopRequestEndsTheWaitCleanly) {
    const wait_case& c = GetParam();
    e2e_options options;
    options.scenario = c.scenario;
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

INSTANTIATE_TEST_SUITE_P(Cases, Wait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<wait_case>& info) { return std::string(info.param.what); });

}  // namespace
