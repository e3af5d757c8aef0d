#include "health_monitor.h"

#include <cfloat>
#include <cinttypes>
#include <cstddef>
#include <unistd.h>

namespace {

constexpr int kBarCells = 20;

// Bold green / red / yellow words; the escape sequences count towards the
// printf field widths, so the columns after them shift with the word.
constexpr const char* kColourStable = "\033[1;32mSTABLE\033[0m";
constexpr const char* kColourUnstable = "\033[1;31mUNSTABLE\033[0m";
constexpr const char* kColourAcquired = "\033[1;32mACQUIRED\033[0m";
constexpr const char* kColourWarmUp = "\033[1;33mWARM-UP\033[0m";
constexpr const char* kColourLost = "\033[1;31mLOST/OFF\033[0m";

// Up five lines, blank them one by one, then back up to the first of them.
constexpr const char* kClearFrame = "\033[5A\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[5A";

// The counters only grow, so one lost packet marks the rest of the run.
bool is_stable(const stream_state& state) { return state.underruns == 0 && state.overruns == 0; }

const char* coloured_sync_word(const stream_state& state) {
    if (!state.sync_locked) return kColourLost;
    return state.buffer_warmed ? kColourAcquired : kColourWarmUp;
}

double average_interval_ms(const stream_state& state) {
    if (state.interval_count == 0) return 0.0;
    return state.interval_sum_ms / static_cast<double>(state.interval_count);
}

// Counts queued between the playback reader and the feedback writer; the
// indices wrap at the ring size, so the difference is taken modulo 128.
std::size_t ring_fill(const stream_state& state) {
    return static_cast<std::size_t>((state.ring_write - state.ring_read) & kRingMask);
}

int filled_cells(std::size_t fill) {
    return static_cast<int>(static_cast<double>(fill) / static_cast<double>(kRingSize) * kBarCells);
}

// DBL_MAX stands for "no interval measured since warm-up".
double shown_minimum_ms(const stream_state& state) {
    return state.interval_min_ms == DBL_MAX ? 0.0 : state.interval_min_ms;
}

}  // namespace

void write_dashboard_frame(std::FILE* out, const stream_state& state) {
    const std::size_t fill = ring_fill(state);
    const int cells = filled_cells(fill);

    std::fputs(kClearFrame, out);
    std::fputs("--- TASCAM US-144MKII Stream Health ---\n", out);
    std::fprintf(out, " Health: %-18s Sync: %-18s Feedback: %-3d\n",
                 is_stable(state) ? kColourStable : kColourUnstable, coloured_sync_word(state),
                 state.last_feedback);
    std::fputs(" Buffer: [", out);
    for (int k = 0; k < kBarCells; ++k) std::fputc(k < cells ? '#' : '-', out);
    std::fprintf(out, "] %3zu/%d\n", fill, static_cast<int>(kRingSize));
    std::fprintf(out, " Interval (ms) -> Now: %4.2f  Min: %4.2f  Avg: %4.2f  Max: %4.2f\n",
                 state.interval_now_ms, shown_minimum_ms(state), average_interval_ms(state),
                 state.interval_max_ms);
    std::fprintf(out, " Errors        -> Underruns: %-5" PRIu64 " Overruns: %" PRIu64 "\n", state.underruns,
                 state.overruns);
}

void write_status_line(std::FILE* out, const stream_state& state) {
    std::fprintf(out, "Health: %s, Sync: %s, Avg Interval: %.2fms, Underruns: %" PRIu64 ", Overruns: %" PRIu64 " \r",
                 is_stable(state) ? "STABLE" : "UNSTABLE", state.buffer_warmed ? "ACQUIRED" : "WARMING",
                 average_interval_ms(state), state.underruns, state.overruns);
}

void* logging_thread_func(void* arg) {
    const logger_args* args = static_cast<const logger_args*>(arg);
    stream_state* state = args->state;
    // The command line keeps the period within 1..60000 ms, so this fits.
    const useconds_t pause_us = static_cast<useconds_t>(args->log_interval_ms) * 1000u;

    while (is_running.load()) {
        usleep(pause_us);
        // Held from the snapshot to the flush, so the handlers' console
        // messages never land inside a frame.
        pthread_mutex_lock(&state->lock);
        if (args->minimal_log)
            write_status_line(stdout, *state);
        else
            write_dashboard_frame(stdout, *state);
        std::fflush(stdout);
        pthread_mutex_unlock(&state->lock);
    }
    return nullptr;
}
