// brindlecast: plays a named pipe's 24-bit stereo audio on a TASCAM
// US-144MKII from user space. main runs the three stages of a run (command
// line, device start-up, streaming) and the one shutdown that every way out
// after the USB library has started goes through.
#include <fcntl.h>
#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <cfloat>
#include <csignal>
#include <cstdio>

#include "adaptive_source.h"
#include "command_line.h"
#include "console_output.h"
#include "device_init.h"
#include "device_open.h"
#include "pipe_capacity.h"
#include "pipe_check.h"
#include "realtime.h"
#include "stream_types.h"
#include "streaming_run.h"

namespace {

constexpr uint16_t kVendorId = 0x0644;
constexpr uint16_t kProductId = 0x8020;
constexpr int kInterfaceCount = 2;
constexpr int kCollectLimitMs = 2000;

// What a run holds; the shutdown releases whatever of it exists.
struct run_resources {
    stream_state state;
    adaptive_source adaptive;  // set up with --adaptive only
    logger_args monitor_args;
    libusb_device_handle* handle = nullptr;
    transfer_slots transfers;
    pthread_t monitor_thread{};
    bool monitor_started = false;
    bool detached[kInterfaceCount] = {false, false};
    bool usb_started = false;
    bool startup_failed = false;  // set by every failure before streaming
};

// A stop request (Ctrl+C, kill, a closed terminal). Only the first one
// speaks: the flag is taken in one step, so two signals arriving together on
// two threads cannot both print.
void sigint_handler(int) {
    if (!is_running.exchange(false)) return;
    static const char message[] = "\n\n\n\n\nCtrl+C detected, stopping...\n";
    ssize_t written = write(STDOUT_FILENO, message, sizeof message - 1);
    (void)written;
}

void install_stop_handlers() {
    signal(SIGINT, sigint_handler);
    signal(SIGTERM, sigint_handler);
    signal(SIGHUP, sigint_handler);
}

// Takes interfaces 0 and 1 from their kernel drivers; false after a refusal.
bool detach_kernel_drivers(run_resources& run) {
    for (int i = 0; i < kInterfaceCount; ++i) {
        if (libusb_kernel_driver_active(run.handle, i) == 0) continue;
        run.detached[i] = true;  // offered back at shutdown even if the detach fails
        const int result = libusb_detach_kernel_driver(run.handle, i);
        if (result != 0) {
            std::fprintf(stderr, "Could not detach kernel driver for interface %d: %s\n", i,
                         libusb_error_name(result));
            return false;
        }
    }
    return true;
}

// Start-up from the USB library to the configured device.
bool start_device(run_resources& run) {
    if (libusb_init(nullptr) < 0) return false;
    run.usb_started = true;
    run.handle = open_device_by_ids(kVendorId, kProductId);
    if (run.handle == nullptr) return false;
    if (!detach_kernel_drivers(run)) return false;
    if (perform_initialization_sequence(run.handle, run.state.config) != 0) {
        std::fprintf(stderr, "Device configuration failed.\n");
        return false;
    }
    return true;
}

// The streaming stage; its exit status: 0 when it ended on a stop request,
// 1 when a transfer could not be made, the monitor could not start or a
// handler ended the stream on a fatal error.
int stream(run_resources& run) {
    std::printf("Starting streams... (waiting for buffer warm-up)\n");
    if (!start_transfers(run.handle, run.state, run.transfers)) {
        run.startup_failed = true;
        return 1;
    }
    run.monitor_started = start_monitor(run.monitor_args, run.monitor_thread);
    if (!run.monitor_started) is_running.store(false);
    enter_realtime();  // this thread handles the events; the monitor keeps its normal priority
    run_stream(run.state, run.monitor_args);
    return run.monitor_started && !run.state.stream_failed ? 0 : 1;
}

int shut_down(run_resources& run, int status) {
    is_running.store(false);
    if (run.monitor_started) pthread_join(run.monitor_thread, nullptr);
    bool all_collected = true;
    if (run.handle != nullptr) {
        all_collected = cancel_and_collect_transfers(run.state, run.transfers, kCollectLimitMs);
        libusb_release_interface(run.handle, 1);
        libusb_release_interface(run.handle, 0);
        for (int i = 0; i < kInterfaceCount; ++i)
            if (run.detached[i]) libusb_attach_kernel_driver(run.handle, i);
        libusb_close(run.handle);
    }
    free_transfers(run.transfers, all_collected);
    // Only once no transfer can call into it any more.
    if (all_collected) release_adaptive_source(run.adaptive);
    if (run.state.fifo_fd >= 0) close(run.state.fifo_fd);
    pthread_mutex_destroy(&run.state.lock);
    if (run.usb_started && !run.startup_failed) libusb_exit(nullptr);
    std::printf("Cleanup complete.\n");
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    keep_stdout_from_blocking();
    run_resources run;
    clear_stream_state(run.state);

    command_line options;
    stream_selection selection;
    const command_line_verdict verdict = accept_command_line(argc, argv, options, selection);
    if (verdict != command_line_verdict::run) return exit_status_of(verdict);
    run.monitor_args = {&run.state, options.minimal_log, options.log_interval_ms};

    pthread_mutex_init(&run.state.lock, nullptr);
    run.state.config = selection.config;
    run.state.profile = selection.profile;
    run.state.interval_min_ms = DBL_MAX;

    run.state.fifo_fd = open(options.pipe_path, O_RDONLY | O_NONBLOCK);
    if (run.state.fifo_fd < 0) {
        std::perror("Error opening FIFO pipe");
        return 1;
    }
    if (options.adaptive) {
        const int32_t target = adaptive_target_frames(*selection.config, *selection.profile, options.target_ms);
        size_pipe_for_adaptive(run.state.fifo_fd, *run.state.profile, target);
        if (!setup_adaptive_source(run.adaptive, run.state, target)) {
            std::fprintf(stderr, "Could not allocate the adaptive resampler.\n");
            close(run.state.fifo_fd);
            return 1;
        }
        run.state.source = adaptive_frame_source(run.adaptive);
    } else {
        size_pipe_for_profile(run.state.fifo_fd, *run.state.profile);
    }
    warn_unless_named_pipe(run.state.fifo_fd, options.pipe_path);
    install_stop_handlers();

    if (!start_device(run)) {
        run.startup_failed = true;
        return shut_down(run, 1);
    }
    return shut_down(run, stream(run));
}
