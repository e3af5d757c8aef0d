// Locked and resident memory of the program's set-up with the real libusb,
// no device needed: libusb_init (which starts libusb's own event thread),
// the eight transfers' buffers, the monitor thread as start_monitor starts
// it, the real-time set-up of the event thread, then a few seconds of event
// handling and monitor frames. Reports VmLck, VmRSS and VmHWM from
// /proc/self/status and the mappings that hold locked memory, so that each
// thread's stack shows with its resident (touched) part.
//   bench_footprint_probe [seconds (2)] [dashboard|status]
// BRINDLECAST_PROBE_OLD=1 does what the program once did: every mapping
// locked at once, the monitor on a default-sized stack.
#include <fcntl.h>
#include <libusb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/health_monitor.h"
#include "stream/rate_tables.h"
#include "os/realtime.h"
#include "stream/stream_types.h"
#include "stream/transfers.h"
#include "sources/pipe_frames.h"

namespace {

// The playback layout of a run without --low-latency.
const playback_layout kDefaultLayout = choose_playback_layout(2, false);
const int kPacketsPerPlayback = kDefaultLayout.packets;
const int kPlaybackTransfers = kDefaultLayout.transfers;

void print_status(const char* when) {
    std::ifstream in("/proc/self/status");
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0 || line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0 ||
            line.rfind("Threads:", 0) == 0)
            out += "  " + line.substr(0, line.find(':') + 1) + line.substr(line.find_first_not_of(" \t", line.find(':') + 1)) ;
    // Locked pages actually resident; VmLck is the size of the locked
    // mappings, touched or not.
    std::ifstream rollup("/proc/self/smaps_rollup");
    while (std::getline(rollup, line))
        if (line.rfind("Locked:", 0) == 0) out += "  resident locked:" + line.substr(line.find_first_not_of(" \t", 7));
    std::fprintf(stderr, "%-28s%s\n", when, out.c_str());
}

// Every mapping with locked memory, largest first: size, Rss, Locked (KiB), name.
void print_locked_mappings(uintptr_t monitor_stack) {
    std::ifstream in("/proc/self/smaps");
    std::string line, head;
    struct mapping { std::string head; long size = 0, rss = 0, locked = 0, priv = 0; bool lo = false; };
    std::vector<mapping> all;
    while (std::getline(in, line)) {
        if (line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
            all.push_back({line});
        } else if (!all.empty()) {
            long v = 0;
            if (std::sscanf(line.c_str(), "Size: %ld", &v) == 1) all.back().size = v;
            if (std::sscanf(line.c_str(), "Rss: %ld", &v) == 1) all.back().rss = v;
            if (std::sscanf(line.c_str(), "Locked: %ld", &v) == 1) all.back().locked = v;
            if (std::sscanf(line.c_str(), "Private_Clean: %ld", &v) == 1) all.back().priv += v;
            if (std::sscanf(line.c_str(), "Private_Dirty: %ld", &v) == 1) all.back().priv += v;
            if (line.rfind("VmFlags:", 0) == 0) all.back().lo = line.find(" lo") != std::string::npos;
        }
    }
    long rss = 0, priv = 0, pss = 0, size = 0;
    for (const mapping& m : all)
        if (m.lo) {
            size += m.size;
            rss += m.rss;
            priv += m.priv;
            pss += m.locked;
        }
    std::fprintf(stderr,
                 "  locked mappings: %ld KiB mapped, %ld KiB resident (so locked), %ld KiB of it private, "
                 "%ld KiB proportional (smaps Locked)\n",
                 size, rss, priv, pss);
    std::fprintf(stderr, "  mappings of 1 MiB or more, with 64 KiB or more locked, or the monitor's stack (KiB):\n");
    for (const mapping& m : all) {
        uintptr_t lo = 0, hi = 0;
        std::sscanf(m.head.c_str(), "%lx-%lx", &lo, &hi);
        const bool monitor = monitor_stack >= lo && monitor_stack < hi;
        if (m.locked < 64 && !monitor && m.size < 1024) continue;
        const size_t name_at = m.head.find('/') != std::string::npos ? m.head.find('/') : m.head.find('[');
        std::string name = name_at == std::string::npos ? "(anonymous)" : m.head.substr(name_at);
        if (monitor) name += "  <- the monitor thread's stack";
        else if (m.size >= 8192 && name == "(anonymous)") name += "  (8 MiB: a default thread stack)";
        std::fprintf(stderr, "    size %7ld  rss %6ld  locked %6ld  %s\n", m.size, m.rss, m.locked, name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    const bool dashboard = argc > 2 && std::strcmp(argv[2], "dashboard") == 0;
    const bool old = std::getenv("BRINDLECAST_PROBE_OLD") != nullptr;
    // The monitor's frames go to /dev/null; the report goes to stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    print_status("start");

    if (libusb_init(nullptr) < 0) {
        std::fprintf(stderr, "libusb_init failed\n");
        return 1;
    }
    print_status("after libusb_init");

    static stream_state state;
    clear_stream_state(state);
        state.layout = state.settings.layout = kDefaultLayout;
    pthread_mutex_init(&state.lock, nullptr);
    state.settings.config = find_rate_config(96000);
    state.settings.profile = &state.settings.config->profiles[2];
    state.interval_min_ms = DBL_MAX;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return 1;
    state.input.fifo_fd = fds[0];
    state.source = pipe_frame_source(state);

    // The transfers as start_transfers makes them (nothing to submit to).
    std::vector<libusb_transfer*> transfers;
    for (int i = 0; i < kPlaybackTransfers + kFeedbackTransfers; ++i) {
        const bool playback = i < kPlaybackTransfers;
        const int bytes = playback ? playback_buffer_bytes(96000, kPacketsPerPlayback) : kFeedbackBufferBytes;
        libusb_transfer* t = libusb_alloc_transfer(playback ? kPacketsPerPlayback : 5);
        t->buffer = static_cast<unsigned char*>(std::calloc(1, bytes));
        if (!old) fault_in(t->buffer, static_cast<size_t>(bytes));
        transfers.push_back(t);
    }

    logger_args args{&state, !dashboard, 100};
    pthread_t monitor;
    if (old) {
        if (pthread_create(&monitor, nullptr, logging_thread_func, &args) != 0) return 1;
    } else if (!start_monitor(args, monitor)) {
        return 1;
    }
    pthread_attr_t attr;
    size_t stack_size = 0;
    void* stack_addr = nullptr;
    pthread_getattr_np(monitor, &attr);
    pthread_attr_getstack(&attr, &stack_addr, &stack_size);
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "monitor stack: %zu KiB\n", stack_size / 1024);

    bool fifo = false, locked = false;
    if (old) {
        sched_param param{};
        param.sched_priority = kEventThreadPriority;
        fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    } else {
        realtime_result rt = enter_realtime(0);
        fifo = is_realtime(rt.event);
        locked = rt.lock_error == 0;
    }
    std::fprintf(stderr, "%s: fifo %d, locked %d\n", old ? "before (all locked)" : "now", fifo, locked);
    print_status("after real-time set-up");

    const int passes = seconds * 10;
    for (int i = 0; i < passes; ++i) {
        struct timeval tv = {0, 100000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    print_status("after streaming-like passes");
    print_locked_mappings(reinterpret_cast<uintptr_t>(stack_addr) + stack_size / 2);

    is_running.store(false);
    pthread_join(monitor, nullptr);
    for (libusb_transfer* t : transfers) {
        std::free(t->buffer);
        t->buffer = nullptr;
        libusb_free_transfer(t);
    }
    libusb_exit(nullptr);
    return 0;
}
