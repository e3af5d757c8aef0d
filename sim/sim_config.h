// Configuration of the simulated US-144MKII: what the device is like and
// what goes wrong with it, read from one "key=value,key=value" string or a
// scenario file of key=value lines. Every key is described in README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One fault on a stream, active from at_ms (simulated milliseconds after the
// first playback submission) for count packets, transfers or submissions.
struct sim_fault {
    double at_ms = 0;
    int count = 1;
    int arg = 0;  // feedback value, transfer status or libusb error, by kind
};

// An endpoint that stops answering at at_ms for duration_ms (< 0: for good).
struct sim_silence {
    uint8_t endpoint = 0;
    double at_ms = 0;
    double duration_ms = -1;
};

// The n-th isochronous submission (counted from 1, on endpoint, 0 for either)
// is refused with error.
struct sim_submit_error {
    uint8_t endpoint = 0;
    int n = 0;
    int error = 0;
};

// A signal sent to the process by a thread of the simulation at at_ms.
struct sim_timed_signal {
    double at_ms = 0;
    int signal_number = 2;
};

// A signal raised on the program's own thread at its n-th output call (or
// lock), counted from the first playback submission.
struct sim_hooked_signal {
    int n = 0;
    int signal_number = 2;
};

struct sim_config {
    bool present = true;
    bool kernel_driver[2] = {true, true};
    // The kernel has a driver for the interface but it is not bound: a run
    // that was killed detached it (kernel_driver= says whether one exists).
    bool driver_left_detached[2] = {false, false};
    int detach_error[2] = {0, 0};       // 0: detach allowed
    int set_configuration_result = 0x7fffffff;  // forced result; sentinel: behave like the device
    int claim_error[2] = {0, 0};
    // claim_error, alt_error and fail_request hold for the first this many
    // opens of the device only, as another program that lets go (0: all).
    int setup_faults_opens = 0;
    int alt_error[2] = {0, 0};
    int driver_query_error[2] = {0, 0};  // libusb_kernel_driver_active fails with this error
    int thread_create_fail = 0;         // the n-th pthread_create of the program (from 1) fails; 0 none
    double present_after_ms = -1;       // the device is plugged in this long after libusb_init (< 0: from the start)
    double replug_after_ms = -1;        // an unplugged device comes back this long after it went (< 0: never)
    bool hotplug = true;                // libusb reports hotplug support (false: as on a platform without it)
    int init_error = 0;
    int open_error = 0;                 // 0: libusb_open succeeds while the device is present
    int alloc_fail = 0;                 // the n-th libusb_alloc_transfer (from 1) runs out of memory; 0 none
    int fail_request = 0;               // 1..10, 0 none
    int fail_request_error = -9;        // LIBUSB_ERROR_PIPE
    bool status_empty = false;

    double rate_ppm = 0;
    int feedback_jitter = 0;            // frames, carried so the average stays on the clock
    double wander_ppm = 0;
    double wander_period_s = 10;
    uint32_t seed = 1;
    double speed = 1;

    int fifo_start_frames = 0;          // 0: one millisecond of frames at the rate
    int fifo_capacity_frames = 0;       // 0: four milliseconds of frames at the rate
    // The host controller's isochronous scheduling threshold: a playback
    // packet must be queued this long before its microframe, or it is missed.
    int iso_threshold_us = 1000;
    // Time the program's completion handlers on their thread's CPU clock
    // (user and kernel time), less the simulation's own calls made from
    // them, for the summary.
    bool handler_cpu = false;

    // Event passes that deliver a playback completion at or after AT do so
    // this many microseconds late (arg), as a machine that runs the event
    // thread late.
    std::vector<sim_fault> late_pass;
    std::vector<sim_fault> feedback_value;
    std::vector<sim_fault> feedback_empty;
    std::vector<sim_fault> feedback_packet_error;
    std::vector<sim_fault> feedback_transfer_status;
    std::vector<sim_fault> playback_packet_error;
    std::vector<sim_fault> playback_transfer_status;
    std::vector<sim_fault> refuse_submit;
    std::vector<sim_submit_error> submit_error;
    std::vector<sim_silence> endpoint_silent;
    std::vector<sim_timed_signal> signal_thread_at;
    double signal_random_ms = -1;       // one signal at a seeded random moment in [0, this) ms
    int signal_random_number = 2;
    sim_hooked_signal signal_in_output;  // n = 0: none
    sim_hooked_signal signal_in_lock;
    sim_hooked_signal signal_in_request;  // raised inside the n-th control transfer
    // A thread the program created stops for stall_thread_ms at its first
    // console output at or after stall_thread_at_ms (< 0: never).
    double stall_thread_at_ms = -1;
    double stall_thread_ms = 0;
    double cancel_delay_ms = 3;         // a cancelled transfer comes back this long after the cancel ...
    double cancel_jitter_ms = 2;        // ... plus a seeded random part of up to this long, per transfer
    double unplug_at_ms = -1;
    double feedback_invalid_until_ms = -1;
    double signal_at_ms = -1;
    int signal_number = 2;              // SIGINT

    std::string trace_path;
    std::string capture_path;
    std::string playout_path;  // "capture_frame_index monotonic_ns" of every playout_every-th audio frame
    int playout_every = 1000;
    bool summary = true;
};

struct sim_config_result {
    sim_config config;
    std::vector<std::string> problems;  // one line per key or value not understood
};

// Parses "key=value,..." or "scenario=/path" (a file of key=value lines, '#'
// comments; keys given after scenario= override the file).
sim_config_result parse_sim_config(const std::string& text);

// "LIBUSB_ERROR_IO", "IO" or "-1" -> -1; returns false when not an error name.
bool parse_libusb_error(const std::string& text, int& error);
// "LIBUSB_TRANSFER_TIMED_OUT", "TIMED_OUT" or "2" -> 2.
bool parse_transfer_status(const std::string& text, int& status);
// "SIGINT", "INT" or "2".
bool parse_signal(const std::string& text, int& signal_number);
