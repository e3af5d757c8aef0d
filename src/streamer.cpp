// brindlecast: plays a named pipe's 24-bit stereo audio on a TASCAM
// US-144MKII from user space. main runs the three stages of a run (command
// line, device start-up, streaming) and the one shutdown that every way out
// after the USB library has started goes through.
#include <fcntl.h>
#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <ctime>

#include "command_line.h"
#include "console.h"
#include "device_init.h"
#include "device_open.h"
#include "pipe_capacity.h"
#include "pipe_check.h"
#include "pipe_frames.h"
#include "realtime.h"
#include "stop_request.h"
#include "stream_types.h"
#include "streaming_run.h"

namespace {

constexpr uint16_t kVendorId = 0x0644;
constexpr uint16_t kProductId = 0x8020;
constexpr int kInterfaceCount = 2;
constexpr int kCollectLimitMs = 2000;
// The monitor writes with bounded waits, so it ends within a few of them; one
// that is still not back by then is left behind (its output is lost).
constexpr int kMonitorJoinLimitMs = 1000;

// What a run holds; the shutdown releases whatever of it exists.
struct run_resources {
    stream_state state;
    logger_args monitor_args;
    libusb_device_handle* handle = nullptr;
    transfer_slots transfers;
    pthread_t monitor_thread{};
    bool monitor_started = false;
    bool monitor_left_behind = false;
    bool streamed = false;  // the transfers were started: the run has a summary
    bool detached[kInterfaceCount] = {false, false};
    bool usb_started = false;
    bool startup_failed = false;  // set by every failure before streaming
};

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
    const int init_result = libusb_init(nullptr);
    if (init_result < 0) {
        std::fprintf(stderr, "Could not start the USB library (libusb_init): %s\n", libusb_error_name(init_result));
        return false;
    }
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
    run.streamed = true;
    run.monitor_started = start_monitor(run.monitor_args, run.monitor_thread);
    if (!run.monitor_started) is_running.store(false);
    // This thread handles the events; the monitor keeps its normal priority.
    char realtime_line[kMessageBytes];
    describe_realtime(realtime_line, sizeof realtime_line, enter_realtime());
    post_message(run.state.messages, 1, "%s", realtime_line);
    run_stream(run.state, run.monitor_args.minimal_log);
    return run.monitor_started && !run.state.stream_failed ? 0 : 1;
}

// Waits for the monitor to write its last lines and end, within a bound.
void join_monitor(run_resources& run) {
    wake_monitor();
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kMonitorJoinLimitMs / 1000;
    if (pthread_timedjoin_np(run.monitor_thread, nullptr, &until) != 0) {
        pthread_detach(run.monitor_thread);
        run.monitor_left_behind = true;
    }
}

int shut_down(run_resources& run, int status) {
    is_running.store(false);
    if (run.monitor_started) join_monitor(run);
    // What the monitor did not write (it never started, or a start-up stop).
    if (!run.monitor_left_behind) write_queued_messages(run.state.messages);
    announce_stop();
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
    if (run.state.fifo_fd >= 0) close(run.state.fifo_fd);
    if (!run.monitor_left_behind) pthread_mutex_destroy(&run.state.lock);
    if (run.usb_started && !run.startup_failed) libusb_exit(nullptr);
    if (run.streamed) print_run_summary(run.state);
    std::printf("Cleanup complete.\n");
    std::fflush(stdout);
    return status;
}

}  // namespace

// The stream lock is taken by the real-time event thread and by the monitor
// at normal priority: with priority inheritance a monitor holding it cannot
// be pushed aside by other work while the event thread waits.
void init_stream_lock(pthread_mutex_t& lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(&lock, &attributes) != 0) pthread_mutex_init(&lock, nullptr);
    pthread_mutexattr_destroy(&attributes);
}

int main(int argc, char** argv) {
    console_init();
    run_resources run;
    clear_stream_state(run.state);

    command_line options;
    stream_selection selection;
    const command_line_verdict verdict = accept_command_line(argc, argv, options, selection);
    if (verdict != command_line_verdict::run) return exit_status_of(verdict);
    run.monitor_args = {&run.state, options.minimal_log, options.log_interval_ms};

    init_stream_lock(run.state.lock);
    run.state.config = selection.config;
    run.state.profile = selection.profile;
    run.state.interval_min_ms = DBL_MAX;

    run.state.reads_stdin = reads_standard_input(options);
    run.state.exit_at_end = options.exit_at_end;
    run.state.at_stream_start = true;
    run.state.fifo_fd = open_input_pipe(options.pipe_path);
    if (run.state.fifo_fd < 0) {
        report_pipe_open_failure(run.state.reads_stdin ? "standard input" : options.pipe_path, errno);
        return 1;
    }
    size_pipe_for_profile(run.state.fifo_fd, *run.state.profile);
    warn_unless_named_pipe(run.state.fifo_fd, run.state.reads_stdin ? "standard input" : options.pipe_path);
    install_stop_handlers();

    if (!start_device(run)) {
        run.startup_failed = true;
        return shut_down(run, 1);
    }
    return shut_down(run, stream(run));
}
