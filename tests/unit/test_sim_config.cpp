// Reading the simulated device's configuration string.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "sim_config.h"

TEST(SimConfig, ReadsKeysOfEveryKind) {
    // Each kind of value appears once or more, and the blank after the first comma must not become
    // part of the next key.
    const sim_config_result r = parse_sim_config(
        "present=0, kernel_driver1=0,detach_error0=ACCESS,set_configuration=LIBUSB_ERROR_BUSY,rate_ppm=+250,"
        "fail_request=Reg Write 3 (0x0f00),fail_request_error=TIMEOUT,feedback_value=500*3:200,"
        "playback_transfer_status=800:TIMED_OUT,refuse_submit=700:-1,signal_at=2000:SIGTERM,speed=10");
    ASSERT_TRUE(r.problems.empty()) << r.problems.front();
    const sim_config& c = r.config;
    EXPECT_FALSE(c.present);
    // Not set in the string, so this is the default; the digit ending a key picks the array
    // element.
    EXPECT_TRUE(c.kernel_driver[0]);
    EXPECT_FALSE(c.kernel_driver[1]);
    // Error names are read with or without their LIBUSB_ERROR_ prefix: ACCESS gives -3,
    // LIBUSB_ERROR_BUSY gives -6.
    EXPECT_EQ(c.detach_error[0], -3);
    EXPECT_EQ(c.set_configuration_result, -6);
    EXPECT_DOUBLE_EQ(c.rate_ppm, 250);
    // The request is given by name and stored as its number.
    EXPECT_EQ(c.fail_request, 7);
    EXPECT_EQ(c.fail_request_error, -7);
    ASSERT_EQ(c.feedback_value.size(), 1u);
    // An event reads time*count:argument, so 500*3:200 is 200, three times, from 500 ms.
    EXPECT_DOUBLE_EQ(c.feedback_value[0].at_ms, 500);
    EXPECT_EQ(c.feedback_value[0].count, 3);
    EXPECT_EQ(c.feedback_value[0].arg, 200);
    ASSERT_EQ(c.playback_transfer_status.size(), 1u);
    // Here the name is a transfer status, where TIMED_OUT is 2, and not an error code.
    EXPECT_EQ(c.playback_transfer_status[0].arg, 2);
    EXPECT_EQ(c.refuse_submit[0].arg, -1);
    EXPECT_DOUBLE_EQ(c.signal_at_ms, 2000);
    EXPECT_EQ(c.signal_number, SIGTERM);
    EXPECT_DOUBLE_EQ(c.speed, 10);
}

TEST(SimConfig, ReportsWhatItDoesNotUnderstand) {
    const char* bad[] = {"colour=blue", "present=maybe", "fail_request=11", "feedback_value=500", "speed=0",
                         "detach_error0=LIBUSB_ERROR_NOPE", "signal_at=10:SIGFOO", "feedback_empty=-5", "novalue"};
    for (const char* entry : bad) {
        const sim_config_result r = parse_sim_config(entry);
        // Exactly one problem an entry, so a bad value is not reported twice.
        EXPECT_EQ(r.problems.size(), 1u) << entry;
    }
}

TEST(SimConfig, PlayOutStamps) {
    const sim_config_result r = parse_sim_config("playout=/tmp/stamps.txt,playout_every=250");
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.config.playout_path, "/tmp/stamps.txt");
    EXPECT_EQ(r.config.playout_every, 250);
    EXPECT_EQ(parse_sim_config("").config.playout_every, 1000);
    EXPECT_EQ(parse_sim_config("playout_every=0").problems.size(), 1u);
    EXPECT_EQ(parse_sim_config("playout=").problems.size(), 1u);
}

TEST(SimConfig, ScenarioFileWithCommentsAndLaterOverrides) {
    // A writable array, because mkstemp puts the chosen name over the X's.
    char path[] = "/tmp/sim_scenario_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs("# a device that drifts\nrate_ppm = -1000\n\nkernel_driver=0  # nothing bound\nspeed=4\n", f);
    // Flushes the text and closes fd too, so the parser finds the whole file.
    std::fclose(f);
    // Entries apply in order: speed=2 comes after the scenario and beats its speed=4, while
    // rate_ppm stays as the file set it.
    const sim_config_result r = parse_sim_config(std::string("scenario=") + path + ",speed=2");
    // Removed before the first assertion on the result, so a failure leaves no file behind.
    std::remove(path);
    ASSERT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_DOUBLE_EQ(r.config.rate_ppm, -1000);
    EXPECT_FALSE(r.config.kernel_driver[0]);
    EXPECT_DOUBLE_EQ(r.config.speed, 2);
}
