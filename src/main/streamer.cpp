// brindlecast: plays 24-bit stereo audio from a named pipe, standard input
// or a PipeWire node on a TASCAM US-144MKII from user space. main runs the
// three stages of a run (command line, device start-up, streaming) and the
// one shutdown that every way out after the USB library has started goes
// through; with --wait the last two repeat for every time the interface is
// plugged in.
#include <fcntl.h>
#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <ctime>

#include "sources/adaptive_source.h"
#include "main/command_line.h"
#include "console/console.h"
#include "device/device_init.h"
#include "device/device_open.h"
#include "device/device_wait.h"
#include "device/kernel_drivers.h"
#include "sources/file_reader.h"
#include "sources/pipe_capacity.h"
#include "sources/pipe_check.h"
#include "sources/pipe_frames.h"
#include "sources/pipe_watch.h"
#include "sources/pipewire_sink.h"
#include "os/realtime.h"
#include "console/monitor_wake.h"
#include "console/stop_notice.h"
#include "main/stop_request.h"
#include "stream/rate_tables.h"
#include "stream/stream_types.h"
#include "main/streaming_run.h"
#include "monitor/health_monitor.h"
#include "stream/transfers.h"

namespace {

constexpr uint16_t kVendorId = 0x0644;
constexpr uint16_t kProductId = 0x8020;
constexpr int kInterfaceCount = 2;
constexpr int kCollectLimitMs = 2000;
// The monitor writes with bounded waits, so it ends within a few of them; one
// that is still not back by then is left behind (its output is lost).
constexpr int kMonitorJoinLimitMs = 1000;
constexpr int kHurriedMonitorJoinMs = 100;

// What a run holds; the shutdown releases whatever of it exists.
struct run_resources {
    stream_state state;
    file_reader file;          // a regular file as the input only
    pipe_watch watch_path;     // a named pipe as the input only: its path looked at while streaming
    adaptive_source adaptive;  // set up with --adaptive only
    logger_args monitor_args;
    libusb_device_handle* handle = nullptr;
    transfer_slots transfers;
    pthread_t monitor_thread{};
    bool monitor_started = false;
    bool monitor_left_behind = false;
    bool streamed = false;  // the transfers were started: the run has a summary
    bool detached[kInterfaceCount] = {false, false};
    pipewire_sink* sink = nullptr;  // --pipewire: the node while the interface streams
    bool usb_started = false;
    bool startup_failed = false;  // set by every failure before streaming
    bool sink_failed = false;     // the PipeWire node could not be made
    bool sink_lost = false;       // PipeWire went away under the node
    bool left_in_flight = false;  // transfers that never came back are still allocated
    bool device_gone = false;     // the last run's device answered that it is no longer there
    device_watch watch;           // --wait: the interface's arrivals and departures
};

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

// The input: a pipe (or standard input) opened without blocking, or a
// regular file. Standard input that is a file is its own description, so
// that it is read from where the shell left it.
int open_input(const char* path, bool file) {
    if (file && std::strcmp(path, "-") == 0) return dup(0);
    return open_input_pipe(path);
}

// A regular file: read ahead on a thread of its own, and the run ends by
// itself once it has played. False after the message when that cannot start.
bool start_file_input(run_resources& run) {
    if (!start_file_reader(run.file, run.state.input.fifo_fd)) {
        std::fprintf(stderr, "Could not start reading the file ahead (out of memory or threads).\n");
        close(run.state.input.fifo_fd);
        return false;
    }
    run.state.input.file = &run.file.fifo;
    run.state.settings.exit_at_end = true;
    return true;
}

bool start_usb(run_resources& run) {
    const int init_result = libusb_init(nullptr);
    if (init_result < 0) {
        std::fprintf(stderr, "Could not start the USB library (libusb_init): %s\n", libusb_error_name(init_result));
        return false;
    }
    run.usb_started = true;
    return true;
}

enum class startup { configured, failed, stopped };

// Start-up from opening the device to the configured device. A stop request
// ends it after the step in progress: the device is not opened, or no
// further request is sent.
startup open_and_configure(run_resources& run) {
    if (stop_requested.load()) return startup::stopped;
    run.handle = open_device_by_ids(kVendorId, kProductId);
    if (run.handle == nullptr) return startup::failed;
    if (!detach_kernel_drivers(run.handle, run.detached, kInterfaceCount)) return startup::failed;
    const int configured = perform_initialization_sequence(run.handle, run.state.settings.config);
    if (configured == kConfigurationStopped) return startup::stopped;
    if (configured != 0) {
        std::fprintf(stderr, "Device configuration failed.\n");
        return startup::failed;
    }
    // A request that came during the last step: nothing is started.
    return stop_requested.load() ? startup::stopped : startup::configured;
}

int stream(run_resources& run, bool pipewire);

// A time of the interface from its opening; the exit status: 0 when a stop
// request ended the start-up, 1 when it failed, else that of the stream.
int configure_and_stream(run_resources& run, bool pipewire) {
    switch (open_and_configure(run)) {
    case startup::stopped:
        return 0;
    case startup::failed:
        run.startup_failed = true;
        return 1;
    case startup::configured:
        break;
    }
    return stream(run, pipewire);
}

// The streaming stage; its exit status: 0 when it ended on a stop request
// (or, with --exit-at-end, by itself), 1 when the PipeWire node could not be
// made or was lost, a transfer could not be made or submitted, the monitor
// could not start or a handler ended the stream on a fatal error.
int stream_at_rate(run_resources& run);
enum class rate_switch { followed, stopped, failed };
rate_switch follow_graph_rate(run_resources& run, int32_t rate);

int stream(run_resources& run, bool pipewire) {
    if (pipewire) {
        run.sink = start_pipewire_sink(run.state);
        if (run.sink == nullptr) {
            run.startup_failed = true;
            run.sink_failed = true;
            return 1;
        }
        run.state.source = pipewire_frame_source(*run.sink);
    }
    // With --pipewire, for as long as the graph changes to another of the
    // device's rates, the device follows it and the stream starts again.
    for (;;) {
        const int status = stream_at_rate(run);
        const int32_t rate = run.sink != nullptr ? pipewire_sink_wanted_rate(*run.sink) : 0;
        if (rate == 0 || status != 0 || stop_requested.load() || run.sink_lost) return status;
        switch (follow_graph_rate(run, rate)) {
        case rate_switch::followed:
            break;
        case rate_switch::stopped:
            return 0;
        case rate_switch::failed:
            return 1;
        }
    }
}

// One stretch of streaming at the rate in the settings, until a stop, a
// failure or (with --pipewire) the graph's move to another of the device's rates.
int stream_at_rate(run_resources& run) {
    std::printf("Starting streams... (waiting for buffer warm-up)\n");
    // Before this thread turns real-time: the drain's reads are no real-time work.
    drain_stale_input(run.state);
    // This thread handles the events, the node's data loop runs its
    // cycles: both real-time before audio flows (asking RTKit may take a
    // moment); the threads started from here on keep normal priority.
    fault_in(&run, sizeof run);
    realtime_result realtime = enter_realtime(run.sink != nullptr ? pipewire_data_thread(*run.sink) : 0);
    if (!start_transfers(run.handle, run.state, run.transfers)) {
        leave_realtime();
        run.startup_failed = true;
        return 1;
    }
    run.streamed = true;
    run.monitor_started = start_monitor(run.monitor_args, run.monitor_thread);
    if (!run.monitor_started) is_running.store(false);
    measure_locked_memory(realtime);
    char realtime_line[kMessageBytes];
    describe_realtime(realtime_line, sizeof realtime_line, realtime);
    post_message(run.state.messages, 1, "%s", realtime_line);
    run_stream(run.state, &run.watch_path);
    leave_realtime();
    if (run.sink != nullptr && pipewire_sink_lost(*run.sink)) {
        post_message(run.state.messages, 2, "PipeWire went away; stopping.\n");
        run.sink_lost = true;
    }
    return run.monitor_started && !run.state.bookkeeping.stream_failed && !run.sink_lost ? 0 : 1;
}

// Joins the thread within ms; true when it has ended.
bool join_within(pthread_t thread, long ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, nullptr, &until) == 0;
}

// Waits for the monitor to write its last lines and end, within a bound
// (a short one after a second stop request: a woken monitor ends at once,
// and one that has ended must still be joined, or its thread is lost).
void join_monitor(run_resources& run) {
    wake_monitor();
    constexpr long kSliceMs = 50;
    for (long waited = 0; waited < (stop_hurried.load() ? kHurriedMonitorJoinMs : kMonitorJoinLimitMs);
         waited += kSliceMs) {
        if (join_within(run.monitor_thread, kSliceMs)) return;
    }
    // Not detached: a next run (--wait) joins it before it reuses the
    // state, the lock and the queue that the monitor may still touch.
    run.monitor_left_behind = true;
}

// --wait: the next run starts only once a monitor left behind has ended (it
// ends at its next look at the cleared run flag); false when a stop request
// came first.
bool wait_for_left_monitor(run_resources& run) {
    while (run.monitor_left_behind) {
        if (join_within(run.monitor_thread, 100)) {
            run.monitor_left_behind = false;
            write_queued_messages(run.state.messages);
        } else if (stop_requested.load()) {
            return false;
        }
    }
    return true;
}

// The PipeWire node's own figures for the run summary.
void print_graph_summary(const stream_state& s) {
    std::printf("PipeWire: %" PRIu64 " graph cycles, %" PRIu64 " frames short (played as silence), %" PRIu64
                " frames dropped, %" PRIu64 " stalled cycles, device rate %+.1f ppm\n",
                s.graph_cycles, s.graph_short_frames, s.graph_dropped_frames, s.graph_stalls,
                (s.graph_rate_diff - 1.0) * 1e6);
}

// The graph runs at another of the device's rates: the stretch at the old
// one ends as a run does (the monitor, the transfers collected, its
// summary), the device is configured for the new rate on the same handle,
// and the node takes it; the caller streams again.
void reset_for_next_run(run_resources& run);

rate_switch follow_graph_rate(run_resources& run, int32_t rate) {
    if (run.monitor_started) join_monitor(run);
    run.monitor_started = false;
    if (!run.monitor_left_behind) write_queued_messages(run.state.messages);
    if (!wait_for_left_monitor(run)) return rate_switch::stopped;
    // The node cleared is_running for the new rate: the old rate's last
    // audio plays out before the device is configured again.
    let_queue_play_out(run.state);
    const bool all_collected = cancel_and_collect_transfers(run.state, run.transfers, kCollectLimitMs);
    free_transfers(run.transfers, all_collected);
    if (!all_collected) {
        run.left_in_flight = true;
        return rate_switch::failed;
    }
    print_graph_summary(run.state);
    print_run_summary(run.state);
    run.streamed = false;
    const rate_config* config = find_rate_config(rate);
    const auto profile_index = run.state.settings.profile - run.state.settings.config->profiles;
    std::printf("\nPipeWire: the graph runs at %d Hz now; the interface follows it.\n", rate);
    reset_for_next_run(run);
    run.state.settings.config = config;
    run.state.settings.profile = &config->profiles[profile_index];
    const int configured = perform_initialization_sequence(run.handle, config);
    if (configured == kConfigurationStopped || stop_requested.load()) return rate_switch::stopped;
    if (configured != 0) {
        std::fprintf(stderr, "Device configuration failed.\n");
        return rate_switch::failed;
    }
    pipewire_sink_follow_rate(*run.sink);
    return rate_switch::followed;
}

// Everything one time of the interface holds: the monitor, the transfers,
// the interfaces and their drivers, the handle and the PipeWire node; then
// the run's summary.
void end_device_run(run_resources& run) {
    is_running.store(false);
    if (run.monitor_started) join_monitor(run);
    run.monitor_started = false;
    // What the monitor did not write (it never started, or a start-up stop).
    if (!run.monitor_left_behind) write_queued_messages(run.state.messages);
    announce_stop();
    bool all_collected = true;
    run.device_gone = false;
    if (run.handle != nullptr) {
        let_queue_play_out(run.state);
        all_collected = cancel_and_collect_transfers(run.state, run.transfers, kCollectLimitMs);
        // A device that was pulled answers for good that it is not there,
        // even once it is back (as a new device).
        run.device_gone = libusb_release_interface(run.handle, 1) == LIBUSB_ERROR_NO_DEVICE;
        libusb_release_interface(run.handle, 0);
        offer_back_kernel_drivers(run.handle, run.detached, kInterfaceCount);
        libusb_close(run.handle);
        run.handle = nullptr;
    }
    for (bool& detached : run.detached) detached = false;
    free_transfers(run.transfers, all_collected);
    run.left_in_flight = !all_collected;
    // The playback handler, the node's only reader, can no longer run (or
    // its transfers are leaked with the node's ring still in place).
    if (all_collected) {
        stop_pipewire_sink(run.sink);
        run.sink = nullptr;
    }
    if (run.streamed) {
        if (!run.state.settings.source_from_pipe) print_graph_summary(run.state);
        print_run_summary(run.state);
    }
    run.streamed = false;
}

int shut_down(run_resources& run, int status) {
    end_device_run(run);
    // Only once no transfer can call into them any more.
    if (!run.left_in_flight) release_adaptive_source(run.adaptive);
    if (!run.left_in_flight) stop_file_reader(run.file);
    if (run.state.input.fifo_fd >= 0) close(run.state.input.fifo_fd);
    if (!run.monitor_left_behind) pthread_mutex_destroy(&run.state.lock);
    if (run.usb_started) stop_device_watch(run.watch);
    // After a second stop request transfers may be left in flight: the
    // process ends without taking the library down under them.
    if (run.usb_started && !run.startup_failed && !(stop_hurried.load() && run.left_in_flight))
        libusb_exit(nullptr);
    std::printf("Cleanup complete.\n");
    std::fflush(stdout);
    // Told twice to stop with transfers still out: the process ends here,
    // leaving them (their memory, the library's state) to the kernel, which
    // takes back every request of a device file closed by an ending process.
    if (stop_hurried.load() && run.left_in_flight) _exit(status);
    return status;
}

// The stream state for the interface's next time: the run's settings, the
// pipe (with a frame its writer has half written) and the source carry over.
// No monitor is left behind by now (wait_for_left_monitor).
void reset_for_next_run(run_resources& run) {
    pthread_mutex_destroy(&run.state.lock);
    clear_for_next_run(run.state);
    if (run.state.settings.adaptive) restart_adaptive_source(run.adaptive);
    init_stream_lock(run.state.lock);
    run.startup_failed = false;
    // A stop request that came just before this still ends the program: the
    // handler sets stop_requested before it clears is_running.
    is_running.store(true);
    if (stop_requested.load()) is_running.store(false);
}

// --wait: a run for every time the interface is plugged in, until a stop
// request. After a run that ended by itself, what can be handed back is and
// the node goes; the interface pulled, the program waits for it to come
// back; a failure while it stayed plugged in (a claim refused as BUSY, a
// failed configuration, a stream that failed), it tries again after a
// pause that doubles from 1 s to 30 s while the failures go on. A run that
// ends by itself without a failure (--exit-at-end) ends the program. The exit
// status is that of the last run, 0 when the stop came while waiting, and 1
// when PipeWire went away or transfers could not be taken back.
int wait_and_stream(run_resources& run, bool pipewire) {
    if (!start_usb(run)) {
        run.startup_failed = true;
        return 1;
    }
    start_device_watch(run.watch, kVendorId, kProductId);
    bool told_to_replug = false;
    int retry_seconds = kFirstRetrySeconds;
    for (;;) {
        if (!device_listed(kVendorId, kProductId)) {
            if (!told_to_replug) std::printf("Waiting for the interface to be plugged in... (Ctrl+C to stop)\n");
            std::fflush(stdout);
            if (!wait_for_device(run.watch, true)) return 0;
            retry_seconds = kFirstRetrySeconds;  // a new device
        }
        told_to_replug = false;
        const int status = configure_and_stream(run, pipewire);
        if (stop_requested.load() || run.sink_lost || run.sink_failed || status == 0) return status;
        const bool streamed = run.streamed;
        end_device_run(run);
        if (run.left_in_flight) return 1;
        if (!wait_for_left_monitor(run)) return status;
        reset_for_next_run(run);
        if (run.device_gone) {
            std::printf("\nThe interface stopped; it has been handed back. Waiting for it to be replugged... "
                        "(Ctrl+C to stop)\n");
            std::fflush(stdout);
            told_to_replug = true;
            retry_seconds = kFirstRetrySeconds;
            continue;  // one that was pulled may be back already
        }
        if (streamed) retry_seconds = kFirstRetrySeconds;
        std::printf("\nThe run failed while the interface stayed plugged in; it has been handed back. "
                    "Trying again in %d s... (Ctrl+C to stop)\n",
                    retry_seconds);
        std::fflush(stdout);
        if (!pause_unless_stopped(retry_seconds * 1000)) return 0;
        retry_seconds = next_retry_seconds(retry_seconds);
    }
}

}  // namespace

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
    run.state.settings.config = selection.config;
    run.state.settings.profile = selection.profile;
    run.state.settings.low_latency = options.low_latency;
    run.state.settings.layout = selection.layout;
    run.state.interval_min_ms = DBL_MAX;
    run.state.settings.from_graph = options.pipewire;

    if (!options.pipewire) {
        run.state.settings.reads_stdin = reads_standard_input(options);
        run.state.settings.exit_at_end = options.exit_at_end;
        run.state.input.raw_format = options.format;
        run.state.input.format = options.format;
        run.state.input.phase = input_phase::stream_start;
        const char* shown_path = run.state.settings.reads_stdin ? "standard input" : options.pipe_path;
        if (refuse_unplayable_input(options.pipe_path, shown_path)) return 1;
        const bool file = classify_input(options.pipe_path) == input_kind::file;
        if (file && options.adaptive) {
            std::fprintf(stderr, "Error: %s is a file: it is played as it stands, without --adaptive (which follows "
                                 "a live writer's clock).\n", shown_path);
            return 1;
        }
        run.state.input.fifo_fd = open_input(options.pipe_path, file);
        if (run.state.input.fifo_fd < 0) {
            report_pipe_open_failure(shown_path, errno);
            return 1;
        }
        run.state.settings.source_from_pipe = true;
        run.state.source = pipe_frame_source(run.state);
        if (file && !start_file_input(run)) return 1;
        // A named pipe (not standard input) may be made anew while the stream runs.
        if (!file && !run.state.settings.reads_stdin && !options.adaptive)
            run.watch_path = {options.pipe_path, options.low_latency};
        if (!options.adaptive && !file)
            size_pipe_for_profile(run.state.input.fifo_fd, *run.state.settings.profile, options.low_latency,
                                  format_frame_bytes(run.state.input.raw_format));
        if (options.adaptive) {
            const int32_t target =
                adaptive_target_frames(*selection.config, *selection.profile, options.target_ms, selection.layout);
            const adaptive_pipe_sizing sized =
                size_pipe_for_adaptive(run.state.input.fifo_fd, *run.state.settings.profile, target,
                                       format_frame_bytes(run.state.input.raw_format), selection.config->rate);
            if (sized.refused) {
                // Said once: the growth for larger blocks is not asked for again.
                run.state.pipe_growth_refused = true;
                std::printf("The pipe could not be made %ld KiB to take a second of the stream in one write (the system "
                            "allows %ld KiB: /proc/sys/fs/pipe-max-size); it holds %ld KiB, and a writer's larger blocks "
                            "come in pieces.\n",
                            sized.wanted_bytes / 1024, sized.system_most_bytes / 1024, sized.got_bytes / 1024);
            }
            if (!setup_adaptive_source(run.adaptive, run.state, target)) {
                std::fprintf(stderr, "Could not allocate the adaptive resampler.\n");
                close(run.state.input.fifo_fd);
                return 1;
            }
            run.state.source = adaptive_frame_source(run.adaptive);
        }
        run.state.input.capacity_bytes = pipe_capacity_bytes(run.state.input.fifo_fd);
    }
    install_stop_handlers();
    // PipeWire missing is found before the interface is taken and configured.
    if (options.pipewire && !pipewire_reachable()) return shut_down(run, 1);

    if (options.wait) return shut_down(run, wait_and_stream(run, options.pipewire));
    if (!start_usb(run)) {
        run.startup_failed = true;
        return shut_down(run, 1);
    }
    return shut_down(run, configure_and_stream(run, options.pipewire));
}
