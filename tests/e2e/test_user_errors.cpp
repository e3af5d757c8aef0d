// What the user is told when the device cannot be had, or the input path is
// nothing that can be played: the exact message, the exit status and the clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_run.h"

namespace {

const std::string kAccessHint =
    "Hint: this user may not use the device. Install the udev rule 70-brindlecast.rules "
    "(see brindlecast(1)), then unplug and replug the interface, or run as root.\n";
const std::string kBusyHint = "Hint: another program is using the device; stop it and try again.\n";
const std::string kGeneralHint =
    "Hint: check that no other program is using the device and that the udev rule "
    "70-brindlecast.rules is installed (see brindlecast(1)); then unplug and replug the interface.\n";

struct open_case {
    const char* name;
    std::string scenario;
    std::string err;     // all of standard error, without the simulation's lines
    int open_calls;      // libusb_open attempts the device saw
    int64_t open_result; // of the first attempt
};

void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

const open_case kOpenCases[] = {
    // The device named by its IDs, and the ways on: --wait, and the same
    // command on the simulated device, found beside the program.
    {"absent", "present=0",
     "Device not found: no TASCAM US-144MKII (USB ID 0644:8020) is attached.\n"
     "Hint: plug it in, or add --wait to wait for it. To try the program without it, give the same command on the "
     "simulated device: LD_PRELOAD=" + simulated_device_path() + " brindlecast ...\n",
     0, 0},
    {"permission_denied", "open_error=ACCESS",
     "Device found but could not be opened: LIBUSB_ERROR_ACCESS\n" + kAccessHint, 1, -3},
    {"held_by_another_program", "open_error=BUSY", "Device found but could not be opened: LIBUSB_ERROR_BUSY\n" + kBusyHint,
     1, -6},
    {"other_failure", "open_error=IO", "Device found but could not be opened: LIBUSB_ERROR_IO\n" + kGeneralHint, 1,
     -1},
};

class DeviceOpen : public testing::TestWithParam<open_case> {};

TEST_P(DeviceOpen, SaysWhyAndCleansUp) {
    const open_case& c = GetParam();
    e2e_options options;
    options.scenario = c.scenario;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, c.err) << describe(r);
    EXPECT_NE(r.out.find("Pipe:    Reading 24-bit stereo audio from "), std::string::npos) << describe(r);
    const std::string cleanup = "Cleanup complete.\n";
    ASSERT_GE(r.out.size(), cleanup.size()) << describe(r);
    EXPECT_EQ(r.out.substr(r.out.size() - cleanup.size()), cleanup) << describe(r);

    // The device was looked for by listing, the list handed back with its
    // references, and nothing went further than the open.
    EXPECT_EQ(events_of(r.trace, "call", "libusb_get_device_list").size(), 1u) << describe(r);
    const std::vector<trace_event> freed = events_of(r.trace, "call", "libusb_free_device_list");
    ASSERT_EQ(freed.size(), 1u) << describe(r);
    EXPECT_EQ(event_number(freed[0], "unref_devices"), 1);
    const std::vector<trace_event> opens = events_of(r.trace, "call", "libusb_open");
    ASSERT_EQ(static_cast<int>(opens.size()), c.open_calls) << describe(r);
    if (!opens.empty()) {
        EXPECT_EQ(event_number(opens[0], "result"), c.open_result);
    }
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_kernel_driver_active").empty());
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_close").empty());
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_exit").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceOpen, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<open_case>& info) { return info.param.name; });

TEST(DeviceOpenSuccess, OpensTheListedDeviceAndClosesIt) {
    e2e_options options;
    options.scenario = "signal_at=200:SIGINT";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    const std::vector<trace_event> opens = events_of(r.trace, "call", "libusb_open");
    ASSERT_EQ(opens.size(), 1u) << describe(r);
    EXPECT_EQ(event_number(opens[0], "result"), 0);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_close").size(), 1u) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_open_device_with_vid_pid").empty());
    EXPECT_EQ(events_of(r.trace, "call", "libusb_free_device_list").size(), 1u) << describe(r);
}

// An input that is neither a pipe nor a file (a character device such as
// /dev/zero, which would never run dry, a directory, a terminal as standard
// input): refused with a message naming it, before the device or anything
// else is touched.
struct refused_case {
    const char* name;
    std::string path;        // --pipe's value; "{dir}" a fresh directory
    std::string stdin_file;  // with --pipe -: standard input
    std::string err;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

const std::string kRefusedTail =
    "; --pipe reads a named pipe (mkfifo), a file, or standard input (-) from a pipe or a file.\n";

const refused_case kRefusedCases[] = {
    {"character_device", "/dev/zero", "", "Error: /dev/zero is a character device" + kRefusedTail},
    {"directory", "{dir}", "", "Error: {dir} is a directory" + kRefusedTail},
    {"standard_input_a_device", "-", "/dev/null", "Error: standard input is a character device" + kRefusedTail},
};

class RefusedInput : public testing::TestWithParam<refused_case> {};

TEST_P(RefusedInput, IsNamedAndNothingIsTouched) {
    const refused_case& c = GetParam();
    char dir_template[] = "/tmp/brindlecast_refused_XXXXXX";
    const char* made = mkdtemp(dir_template);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    auto with_dir = [&](std::string text) {
        for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
            text.replace(at, 5, dir);
        return text;
    };
    e2e_options options;
    options.args = {"-r", "48000", "-p", "2", "--pipe", with_dir(c.path), "--minimal-log"};
    options.stdin_file = c.stdin_file;
    const e2e_result r = run_brindlecast(options);
    rmdir(dir.c_str());
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, with_dir(c.err)) << describe(r);
    EXPECT_EQ(r.out.find("Cleanup complete."), std::string::npos) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_init").empty()) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInput, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<refused_case>& info) { return info.param.name; });

}  // namespace

namespace {

// A pipe path that cannot be opened: the system's reason as perror gives it,
// then the path with what to do about it; nothing else is started.
struct missing_pipe_case {
    const char* name;
    std::string relative;  // under a fresh directory
    std::string hint;      // {dir} stands for that directory
};

void PrintTo(const missing_pipe_case& c, std::ostream* os) { *os << c.name; }

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
        text.replace(at, 5, dir);
    return text;
}

class PipeCannotBeOpened : public testing::TestWithParam<missing_pipe_case> {};

TEST_P(PipeCannotBeOpened, NamesThePathAndHowToCreateIt) {
    const missing_pipe_case& c = GetParam();
    char dir_template[] = "/tmp/brindlecast_nopipe_XXXXXX";
    const char* made = mkdtemp(dir_template);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    e2e_options options;
    options.args = {"-r", "48000", "-p", "2", "--pipe", dir + "/" + c.relative, "--minimal-log"};
    const e2e_result r = run_brindlecast(options);
    rmdir(dir.c_str());
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, "Error opening FIFO pipe: No such file or directory\n" + with_dir(c.hint, dir)) << describe(r);
    EXPECT_NE(r.out.find("Pipe:    Reading 24-bit stereo audio from " + dir + "/" + c.relative + "\n"),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(r.out.find("Cleanup complete."), std::string::npos) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_init").empty()) << describe(r);
}

const missing_pipe_case kMissingPipeCases[] = {
    {"missing_pipe", "audio.pipe", "Hint: {dir}/audio.pipe does not exist; create the pipe with: mkfifo {dir}/audio.pipe\n"},
    {"missing_pipe_with_a_blank", "my audio.pipe",
     "Hint: {dir}/my audio.pipe does not exist; create the pipe with: mkfifo '{dir}/my audio.pipe'\n"},
    {"missing_directory", "sub/audio.pipe",
     "Hint: {dir}/sub/audio.pipe does not exist, nor does its directory; create both with: mkdir -p {dir}/sub && "
     "mkfifo {dir}/sub/audio.pipe\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PipeCannotBeOpened, testing::ValuesIn(kMissingPipeCases),
                         [](const testing::TestParamInfo<missing_pipe_case>& info) { return info.param.name; });

// The USB library refuses to start: its error by name, then the shutdown,
// which has nothing of the library to end.
TEST(UsbLibraryCannotStart, SaysWhyAndCleansUp) {
    e2e_options options;
    options.scenario = "init_error=NO_MEM";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, "Could not start the USB library (libusb_init): LIBUSB_ERROR_NO_MEM\n") << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete.\n"), std::string::npos) << describe(r);
    EXPECT_EQ(events_of(r.trace, "call", "libusb_init").size(), 1u) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_get_device_list").empty()) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_exit").empty()) << describe(r);
}

// Arguments the command line passes over are named on standard error, and
// the run goes on as it would without them.
TEST(IgnoredArguments, AreNamedAndTheRunGoesOn) {
    e2e_options options;
    options.scenario = "signal_at=200:SIGINT";
    options.args = {"-v", "-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log", "--log-interval", "50ms"};
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err,
              "Warning: ignoring unknown argument '-v'.\n"
              "Warning: --log-interval value '50ms' is not a whole number; read as 50.\n")
        << describe(r);
    EXPECT_NE(r.out.find("--- Playback active"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete.\n"), std::string::npos) << describe(r);
}

}  // namespace
