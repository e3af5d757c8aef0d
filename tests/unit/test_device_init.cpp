// The configuration sequence against the simulated device: the log it
// prints, the calls and requests the device sees (from the device's trace),
// and where each kind of failure stops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/device_init.h"
#include "stream/rate_tables.h"
#include "sim_probe.h"
#include "trace_reader.h"

namespace {

// Everything one call of the sequence left behind.
struct outcome {
    // 99 is neither 0 nor -1, the two results the tests expect, so a run that gives up before
    // calling the sequence can't pass as a success or as an expected failure. The -1 in streaming
    // does the same for tests that expect 0 or 1.
    int result = 99;
    std::string out, err;
    std::vector<trace_event> calls;  // the configuration calls in the trace, in order
    int streaming = -1;              // the device's word on "Enable Streaming" before close

    // Returns copies in trace order, and an empty vector when the function was never called, so a
    // test has to check for that before it indexes the result.
    std::vector<trace_event> of(const std::string& fn) const {
        std::vector<trace_event> events;
        for (const trace_event& e : calls)
            if (event_text(e, "fn") == fn) events.push_back(e);
        return events;
    }
    std::vector<trace_event> requests() const { return of("libusb_control_transfer"); }
};

// mkstemp replaces the X characters in place and creates the file, which is why it gets the
// string's own writable buffer. The file has to stay on disk after the close, because run() opens
// its capture files without O_CREAT. Removing it is left to remove_files().
std::string temp_path(const char* tag) {
    std::string path = std::string("/tmp/brindlecast_init_") + tag + "_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    return path;
}

// A file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class InitSequence : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early, so one test's faults don't carry over into the
    // next. It also picks up the files that run() leaves behind on its early returns.
    void TearDown() override {
        sim_probe_set_config(nullptr);
        remove_files();
    }

    // A test may run the sequence more than once: each run's files go when it is read.
    void remove_files() {
        for (std::string* p : {&trace_path, &out_path, &err_path}) {
            // An empty path means nothing was created or it is already gone. Clearing each path
            // after the unlink makes repeated calls harmless.
            if (!p->empty()) unlink(p->c_str());
            p->clear();
        }
    }

    // Opens the simulated device with no kernel driver bound (as after the
    // detach), runs the sequence with stdout and stderr captured, then closes
    // the device without releasing anything, so every interface call in the
    // trace is the sequence's own.
    outcome run(int rate, const std::string& faults = "") {
        outcome o;
        remove_files();
        trace_path = temp_path("trace");
        out_path = temp_path("out");
        err_path = temp_path("err");
        // Faults are further comma-separated settings, and the extra comma is added only when
        // there are some. For example, "fail_request=7" gives
        // "kernel_driver=0,summary=0,trace=<path>,fail_request=7".
        const std::string config = "kernel_driver=0,summary=0,trace=" + trace_path + (faults.empty() ? "" : ",") + faults;
        sim_probe_set_config(config.c_str());
        if (libusb_init(nullptr) != 0) {
            ADD_FAILURE() << "simulated device refused " << config;
            return o;
        }
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, 0x0644, 0x8020);
        if (handle == nullptr) {
            ADD_FAILURE() << "no simulated device";
            libusb_exit(nullptr);
            return o;
        }

        // Text already buffered by the test runner has to go out before the descriptors change, or
        // it would land in the capture files and break the exact comparisons.
        std::fflush(stdout);
        std::fflush(stderr);
        // Redirecting descriptors 1 and 2, rather than the stdio streams, lets the sequence print
        // as usual. The duplicates keep the original targets so they can be put back afterwards.
        const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC), err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        o.result = perform_initialization_sequence(handle, find_rate_config(rate));
        // Flushed while the capture files are still in place. Otherwise buffered log lines would
        // come out on the restored stdout and be missing from o.out.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        // After the restore these four are spare copies. Closing them matters because one test may
        // call run() many times.
        for (int fd : {saved_out, saved_err, out_fd, err_fd}) close(fd);

        o.streaming = sim_probe_streaming();
        libusb_close(handle);
        libusb_exit(nullptr);

        o.out = slurp(out_path);
        o.err = slurp(err_path);
        // Leaves out calls such as open and close that belong to this fixture, so positions in
        // o.calls are predictable. In a full run, index 0 is the configuration, 1 to 4 are the
        // interface calls and the requests follow.
        for (const trace_event& e : events_of(read_trace(trace_path), "call")) {
            const std::string fn = event_text(e, "fn");
            if (fn == "libusb_set_configuration" || fn == "libusb_claim_interface" ||
                fn == "libusb_release_interface" || fn == "libusb_set_interface_alt_setting" ||
                fn == "libusb_control_transfer")
                o.calls.push_back(e);
        }
        remove_files();
        return o;
    }

    std::string trace_path, out_path, err_path;
};

// Compared byte for byte, blank lines included. The returned numbers are byte counts from the
// control transfers: 1 for the status read, 3 for each sample rate and 0 for requests that carry
// no data.
const char* const kLog48000 =
    "\n--- STARTING DEVICE CONFIGURATION (per Spec v5.0) ---\n"
    "  [INFO] Step 1: Set Interfaces\n"
    "  [OK] Step 1: Interfaces set and claimed.\n"
    "\n-- Step 2: Initial Handshake --\n"
    "  [OK] Status Check (returned 1)\n"
    "\n-- Step 3: Set Initial Mode --\n"
    "  [OK] Set Initial Mode (returned 0)\n"
    "\n-- Step 4: Set Sample Rate to 48000 Hz --\n"
    "  [OK] Set Rate on Capture EP (0x86) (returned 3)\n"
    "  [OK] Set Rate on Playback EP (0x02) (returned 3)\n"
    "\n-- Step 5: Configure Internal Registers --\n"
    "  [OK] Reg Write 1 (0x0d04) (returned 0)\n"
    "  [OK] Reg Write 2 (0x0e00) (returned 0)\n"
    "  [OK] Reg Write 3 (0x0f00) (returned 0)\n"
    "  [OK] Reg Write 4 (Rate-Dep) (returned 0)\n"
    "  [OK] Reg Write 5 (0x110b) (returned 0)\n"
    "\n-- Step 6: Enable Streaming --\n"
    "  [OK] Enable Streaming (returned 0)\n"
    "\n--- CONFIGURATION COMPLETE ---\n\n";

// The opening of kLog48000, up to the point where interface setup begins. It is the whole of
// stdout when a claim fails, and a prefix of it when a later step does.
const char* const kLogHead =
    "\n--- STARTING DEVICE CONFIGURATION (per Spec v5.0) ---\n"
    "  [INFO] Step 1: Set Interfaces\n";

TEST_F(InitSequence, WholeLogAt48000) {
    const outcome o = run(48000);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, kLog48000);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.streaming, 1);
    EXPECT_TRUE(o.of("libusb_release_interface").empty());
}

TEST_F(InitSequence, RateHeaderAt44100) {
    const outcome o = run(44100);
    EXPECT_EQ(o.result, 0);
    // The first newline ends the last line of step 3 and the second is the blank line before the
    // header, so this also checks the spacing between steps.
    EXPECT_NE(o.out.find("\n\n-- Step 4: Set Sample Rate to 44100 Hz --\n  [OK] Set Rate on Capture EP (0x86)"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("48000"), std::string::npos);
}

// Every field of every request as the device received it, in order; the
// device itself rejects a request with a wrong field.
TEST_F(InitSequence, RequestsOnTheWire) {
    struct rate_case {
        int rate;
        const char* rate_bytes;
        long rate_register;
    };
    // The rate travels as three bytes, lowest first: 96000 is 0x017700, sent as 00 77 01, and
    // 44100 is 0x00ac44, sent as 44 ac 00. The fourth register write also changes with the rate.
    const rate_case rates[] = {{96000, "007701", 0x100a}, {44100, "44ac00", 0x1000}};
    for (const rate_case& rc : rates) {
        SCOPED_TRACE(rc.rate);
        struct request {
            long type, request, value, index, length;
            std::string data;
        };
        // In the type byte, 0xc0 is a vendor read from the device, 0x40 a vendor write to it and
        // 0x22 a class write to an endpoint. For the 0x22 rows the index is therefore the endpoint
        // address, 0x86 for capture and 0x02 for playback.
        const request expected[] = {
            {0xc0, 0x49, 0x0000, 0x0000, 1, "01"},  // the device answers the status read with 01
            {0x40, 0x49, 0x0010, 0x0000, 0, ""},
            {0x22, 0x01, 0x0100, 0x0086, 3, rc.rate_bytes},
            {0x22, 0x01, 0x0100, 0x0002, 3, rc.rate_bytes},
            {0x40, 0x41, 0x0d04, 0x0101, 0, ""},
            {0x40, 0x41, 0x0e00, 0x0101, 0, ""},
            {0x40, 0x41, 0x0f00, 0x0101, 0, ""},
            {0x40, 0x41, rc.rate_register, 0x0101, 0, ""},
            {0x40, 0x41, 0x110b, 0x0101, 0, ""},
            {0x40, 0x49, 0x0030, 0x0000, 0, ""},
        };
        const outcome o = run(rc.rate);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.streaming, 1);
        const std::vector<trace_event> sent = o.requests();
        // Fatal on a mismatch, because the loop uses the same index into expected, which has ten
        // entries.
        ASSERT_EQ(sent.size(), 10u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            EXPECT_EQ(event_number(sent[i], "bmRequestType"), expected[i].type);
            EXPECT_EQ(event_number(sent[i], "bRequest"), expected[i].request);
            EXPECT_EQ(event_number(sent[i], "wValue"), expected[i].value);
            EXPECT_EQ(event_number(sent[i], "wIndex"), expected[i].index);
            EXPECT_EQ(event_number(sent[i], "wLength"), expected[i].length);
            EXPECT_EQ(event_text(sent[i], "data"), expected[i].data);
            EXPECT_GE(event_number(sent[i], "result"), 0);
        }
        // Configuration, then claim and switch 0, then 1, before any request.
        ASSERT_GE(o.calls.size(), 5u);
        EXPECT_EQ(event_text(o.calls[0], "fn"), "libusb_set_configuration");
        EXPECT_EQ(event_number(o.calls[0], "configuration"), 1);
        const char* const order[] = {"libusb_claim_interface", "libusb_set_interface_alt_setting",
                                     "libusb_claim_interface", "libusb_set_interface_alt_setting"};
        // Even k is a claim and odd k a switch, and k / 2 gives interfaces 0, 0, 1, 1. The order
        // matters because libusb wants an interface claimed before its alternate setting is
        // changed.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(event_text(o.calls[1 + k], "fn"), order[k]);
            EXPECT_EQ(event_number(o.calls[1 + k], "interface"), k / 2);
            if (k % 2 == 1) {
                EXPECT_EQ(event_number(o.calls[1 + k], "alt_setting"), 1);
            }
        }
    }
}

TEST_F(InitSequence, BusyConfigurationIsTakenAsSuccess) {
    const outcome o = run(48000, "set_configuration=BUSY");
    // Together with the next check this proves that the fault really took place. Without them the
    // test would also pass if the setting had no effect.
    ASSERT_FALSE(o.of("libusb_set_configuration").empty());
    EXPECT_EQ(event_number(o.of("libusb_set_configuration")[0], "result"), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, kLog48000);
    EXPECT_EQ(o.err, "");
}

TEST_F(InitSequence, ClaimFailureOnInterface1StopsBeforeAnyRequest) {
    const outcome o = run(48000, "claim_error1=ACCESS");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, kLogHead);
    EXPECT_EQ(o.err, "  [FAIL] Claim Interface 1: LIBUSB_ERROR_ACCESS\n");
    // The four calls are the configuration, the claim and switch of interface 0, and the failed
    // claim of interface 1.
    ASSERT_EQ(o.calls.size(), 4u);
    EXPECT_EQ(event_number(o.calls[1], "result"), 0);  // interface 0 claimed
    EXPECT_EQ(event_number(o.calls[2], "result"), 0);  // and switched to alt 1
    EXPECT_EQ(event_text(o.calls[3], "fn"), "libusb_claim_interface");
    EXPECT_EQ(event_number(o.calls[3], "interface"), 1);
    EXPECT_TRUE(o.of("libusb_release_interface").empty()) << "interface 0 must stay claimed";
    EXPECT_TRUE(o.requests().empty());
}

TEST_F(InitSequence, EmptyStatusReadCountsAsSuccess) {
    // The status read now returns 0 bytes instead of 1. Only a negative result stops the sequence,
    // so all ten requests still go out.
    const outcome o = run(48000, "status_empty=1");
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.out.find("\n-- Step 2: Initial Handshake --\n  [OK] Status Check (returned 0)\n"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.requests().size(), 10u);
    EXPECT_EQ(o.err, "");
}

TEST_F(InitSequence, RegisterWriteFailureSendsNothingAfter) {
    // Requests count from 1: the status read, the mode, two rates, then the registers from 5 on.
    // The seventh is thus the third register write, found at sent[6].
    const outcome o = run(48000, "fail_request=7");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "  [FAIL] Reg Write 3 (0x0f00): LIBUSB_ERROR_PIPE\n");
    const std::vector<trace_event> sent = o.requests();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(event_number(sent[4], "wValue"), 0x0d04);
    EXPECT_EQ(event_number(sent[5], "wValue"), 0x0e00);
    EXPECT_EQ(event_number(sent[6], "wValue"), 0x0f00);
    EXPECT_LT(event_number(sent[6], "result"), 0);
    const std::string tail = "\n-- Step 5: Configure Internal Registers --\n"
                             "  [OK] Reg Write 1 (0x0d04) (returned 0)\n"
                             "  [OK] Reg Write 2 (0x0e00) (returned 0)\n";
    ASSERT_GE(o.out.size(), tail.size());
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail) << o.out;
    // Enable Streaming is the tenth request, so stopping at the seventh leaves the device not
    // streaming.
    EXPECT_EQ(o.streaming, 0);
}

// Each kind of failing step: its line on stderr, how far the requests got,
// and no completion line.
TEST_F(InitSequence, FailureLinePerStep) {
    struct row {
        const char* faults;
        const char* line;
        std::size_t requests_sent;  // the failing one included
        // Claims and alternate setting switches together, the failing one included: 4 once both
        // interfaces are set up, 0 if the configuration itself fails.
        std::size_t interface_calls;
    };
    // BUSY is tolerated when setting the configuration but is a failure when claiming an
    // interface, hence the claim_error0 row.
    const row rows[] = {
        {"set_configuration=IO", "  [FAIL] Set Configuration 1: LIBUSB_ERROR_IO\n", 0, 0},
        {"claim_error0=BUSY", "  [FAIL] Claim Interface 0: LIBUSB_ERROR_BUSY\n", 0, 1},
        {"alt_error0=NOT_FOUND", "  [FAIL] Set Alt Setting on Intf 0: LIBUSB_ERROR_NOT_FOUND\n", 0, 2},
        {"alt_error1=NO_DEVICE", "  [FAIL] Set Alt Setting on Intf 1: LIBUSB_ERROR_NO_DEVICE\n", 0, 4},
        {"fail_request=1,fail_request_error=TIMEOUT", "  [FAIL] Status Check: LIBUSB_ERROR_TIMEOUT\n", 1, 4},
        {"fail_request=2", "  [FAIL] Set Initial Mode: LIBUSB_ERROR_PIPE\n", 2, 4},
        {"fail_request=3", "  [FAIL] Set Rate on Capture EP (0x86): LIBUSB_ERROR_PIPE\n", 3, 4},
        {"fail_request=4,fail_request_error=IO", "  [FAIL] Set Rate on Playback EP (0x02): LIBUSB_ERROR_IO\n", 4, 4},
        {"fail_request=8", "  [FAIL] Reg Write 4 (Rate-Dep): LIBUSB_ERROR_PIPE\n", 8, 4},
        {"fail_request=9", "  [FAIL] Reg Write 5 (0x110b): LIBUSB_ERROR_PIPE\n", 9, 4},
        {"fail_request=10,fail_request_error=NO_DEVICE", "  [FAIL] Enable Streaming: LIBUSB_ERROR_NO_DEVICE\n", 10, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.faults);
        const outcome o = run(48000, r.faults);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, r.line);
        EXPECT_EQ(o.requests().size(), r.requests_sent);
        EXPECT_EQ(o.of("libusb_claim_interface").size() + o.of("libusb_set_interface_alt_setting").size(),
                  r.interface_calls);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(o.out.rfind(kLogHead, 0), 0u);
        EXPECT_EQ(o.out.find("[FAIL]"), std::string::npos);
        EXPECT_EQ(o.out.find("CONFIGURATION COMPLETE"), std::string::npos);
        // Every request before the failing one was reported as done.
        std::size_t ok_lines = 0;
        for (std::size_t at = 0; (at = o.out.find("  [OK] ", at)) != std::string::npos; ++at) ++ok_lines;
        // (Step 1's own line comes only once the requests have begun.)
        EXPECT_EQ(ok_lines, r.requests_sent) << o.out;
    }
}

}  // namespace
