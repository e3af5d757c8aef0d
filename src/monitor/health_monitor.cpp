#include "monitor/health_monitor.h"

#include <time.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "console/console.h"
#include "os/monotonic_clock.h"
#include "monitor/source_figures.h"
#include "console/monitor_wake.h"
#include "console/stop_notice.h"
#include "console/terminal_size.h"
#include "monitor/terminal_view.h"
#include "os/realtime.h"

namespace {

constexpr int kBarCells = 20;

// "%.2f" of -DBL_MAX: a sign, 309 digits, the point and two decimals.
constexpr int kWidestFixed2 = 313;

// Bold green / red / yellow words; the escape sequences count towards the
// field widths, so the columns after them shift with the word.
constexpr const char* kColourStable = "\033[1;32mSTABLE\033[0m";
constexpr const char* kColourUnstable = "\033[1;31mUNSTABLE\033[0m";
constexpr const char* kColourAcquired = "\033[1;32mACQUIRED\033[0m";
constexpr const char* kColourWarmUp = "\033[1;33mWARM-UP\033[0m";
constexpr const char* kColourLost = "\033[1;31mLOST/OFF\033[0m";

// Up five lines, blank them one by one, then back up to the first of them.
constexpr const char* kClearFrame = "\033[5A\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[5A";
// The same for the six lines of a frame with the source's line.
constexpr const char* kClearFrameWithSource = "\033[6A\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[6A";

// The counters only grow, so one lost packet marks the rest of the run.
// A pipe that ran short marks only its own interval: the writer's gaps come and go.
bool is_stable(const stream_snapshot& s) {
    return s.underruns == 0 && s.overruns == 0 && s.lost_packets == 0 && !s.source_short;
}

const char* coloured_sync_word(const stream_snapshot& s) {
    if (!s.sync_locked) return kColourLost;
    return s.buffer_warmed ? kColourAcquired : kColourWarmUp;
}

double average_interval_ms(const stream_snapshot& s) {
    if (s.interval_count == 0) return 0.0;
    return s.interval_sum_ms / static_cast<double>(s.interval_count);
}

// DBL_MAX stands for "no interval measured since warm-up".
double shown_minimum_ms(const stream_snapshot& s) { return s.interval_min_ms == DBL_MAX ? 0.0 : s.interval_min_ms; }

// A frame is built with a few integer conversions into one buffer instead of
// a printf per field; every field comes out as printf would write it.
struct text_buffer {
    char* out;
    std::size_t length = 0;

    void text(const char* s) {
        const std::size_t n = std::strlen(s);
        std::memcpy(out + length, s, n);
        length += n;
    }
    void repeat(char c, int n) {
        for (int i = 0; i < n; ++i) out[length++] = c;
    }
    // "%-Ns" and "%Ns" (width counts bytes).
    void left(const char* s, int width) {
        const int n = static_cast<int>(std::strlen(s));
        text(s);
        repeat(' ', width - n);
    }
    // "%Nu": right-justified in at least width columns.
    void number(uint64_t value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        repeat(' ', width - n);
        while (n > 0) out[length++] = digits[--n];
    }
    void signed_number(int64_t value, int width, bool left_justified) {
        const std::size_t start = length;
        if (value < 0) out[length++] = '-';
        number(value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value));
        const int n = static_cast<int>(length - start);
        if (n >= width) return;
        if (left_justified) {
            repeat(' ', width - n);
        } else {
            std::memmove(out + start + (width - n), out + start, static_cast<std::size_t>(n));
            std::memset(out + start, ' ', static_cast<std::size_t>(width - n));
            length = start + static_cast<std::size_t>(width);
        }
    }
    // "%W.2f". Hundredths are rounded as printf rounds the exact binary value;
    // values whose hundredths lie too close to a half for a product in
    // doubles to decide, and those out of range or signed (-0.0 included),
    // are left to snprintf, with room for the widest double.
    void fixed2(double value, int width) {
        const double scaled = value * 100.0;
        const double below = std::floor(scaled);
        const double fraction = scaled - below;
        if (std::signbit(value) || !(value >= 0.0) || value > 1e12 || std::fabs(fraction - 0.5) < 1e-6) {
            char formatted[kWidestFixed2 + 1];
            const int n = std::snprintf(formatted, sizeof formatted, "%*.2f", width, value);
            std::memcpy(out + length, formatted, static_cast<std::size_t>(n));
            length += static_cast<std::size_t>(n);
            return;
        }
        const uint64_t hundredths = static_cast<uint64_t>(below) + (fraction > 0.5 ? 1 : 0);
        char digits[24];
        int n = 0;
        uint64_t v = hundredths;
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
        digits[n++] = '.';
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        repeat(' ', width - n);
        while (n > 0) out[length++] = digits[--n];
    }
};

void left_number(text_buffer& b, uint64_t value, int width) {
    const std::size_t start = b.length;
    b.number(value);
    b.repeat(' ', width - static_cast<int>(b.length - start));
}

}  // namespace

stream_snapshot take_snapshot(const stream_state& state) {
    stream_snapshot s;
    s.sync_locked = state.sync_locked;
    s.buffer_warmed = state.buffer_warmed;
    s.last_feedback = state.last_feedback;
    // Counts queued between the playback reader and the feedback writer; the
    // indices wrap at the ring size, so the difference is taken modulo 128.
    s.ring_fill = (state.ring_write - state.ring_read) & kRingMask;
    s.interval_now_ms = state.interval_now_ms;
    s.interval_min_ms = state.interval_min_ms;
    s.interval_max_ms = state.interval_max_ms;
    s.interval_sum_ms = state.interval_sum_ms;
    s.interval_count = state.interval_count;
    s.underruns = state.underruns;
    s.overruns = state.overruns;
    s.lost_packets = state.lost_packets;
    s.pipe_short_events = state.pipe_short_events;
    s.source_short = state.pipe_gap_open && state.writer_clock.activity == writer_activity::writing;
    s.graph_short_frames = state.graph_short_frames;
    s.source_line[0] = '\0';
    if (state.settings.adaptive) format_source_figures(s.source_line, sizeof s.source_line, state);
    if (state.settings.from_graph) format_graph_figures(s.source_line, sizeof s.source_line, state);
    return s;
}

std::size_t format_dashboard_frame(char* out, const stream_snapshot& s) {
    text_buffer b{out};
    const int cells = static_cast<int>(s.ring_fill * kBarCells / kRingSize);
    const bool with_source = s.source_line[0] != '\0';
    b.text(with_source ? kClearFrameWithSource : kClearFrame);
    b.text("--- TASCAM US-144MKII Stream Health ---\n Health: ");
    b.left(is_stable(s) ? kColourStable : kColourUnstable, 18);
    b.text(" Sync: ");
    b.left(coloured_sync_word(s), 18);
    b.text(" Feedback: ");
    b.signed_number(s.last_feedback, 3, true);
    b.text("\n Buffer: [");
    b.repeat('#', cells);
    b.repeat('-', kBarCells - cells);
    b.text("] ");
    b.number(s.ring_fill, 3);
    b.text("/128\n Interval (ms) -> Now: ");
    b.fixed2(s.interval_now_ms, 4);
    b.text("  Min: ");
    b.fixed2(shown_minimum_ms(s), 4);
    b.text("  Avg: ");
    b.fixed2(average_interval_ms(s), 4);
    b.text("  Max: ");
    b.fixed2(s.interval_max_ms, 4);
    b.text("\n Errors        -> Underruns: ");
    left_number(b, s.underruns, 5);
    b.text(" Overruns: ");
    b.number(s.overruns);
    b.text("\n");
    if (with_source) {
        b.text(" Source        -> ");
        b.text(s.source_line);
        b.text("\n");
    }
    return b.length;
}

std::size_t format_status_line(char* out, const stream_snapshot& s) {
    text_buffer b{out};
    b.text("Health: ");
    b.text(is_stable(s) ? "STABLE" : "UNSTABLE");
    b.text(", Sync: ");
    b.text(s.buffer_warmed ? "ACQUIRED" : "WARMING");
    b.text(", Avg Interval: ");
    b.fixed2(average_interval_ms(s), 0);
    b.text("ms, Underruns: ");
    b.number(s.underruns);
    b.text(", Overruns: ");
    b.number(s.overruns);
    if (s.source_line[0] != '\0') {
        b.text(", ");
        b.text(s.source_line);
    }
    b.text(" \r");
    return b.length;
}

void write_dashboard_frame(std::FILE* out, const stream_state& state) {
    char text[kFrameTextBytes];
    std::fwrite(text, 1, format_dashboard_frame(text, take_snapshot(state)), out);
}

void write_status_line(std::FILE* out, const stream_state& state) {
    char text[kFrameTextBytes];
    std::fwrite(text, 1, format_status_line(text, take_snapshot(state)), out);
}

void* logging_thread_func(void* arg) {
    const logger_args* args = static_cast<const logger_args*>(arg);
    stream_state* state = args->state;
    // The command line keeps the period within 1..60000 ms.
    const int64_t period_ns = static_cast<int64_t>(args->log_interval_ms) * 1000000LL;
    const bool terminal = args->console == console_kind::terminal ||
                          (args->console == console_kind::from_stdout && stdout_is_terminal());
    console_view view;
    bool reserved = false;
    uint64_t shown_pipe_short = 0;
    uint64_t shown_graph_short = 0;
    int64_t next_frame_ns = 0;
    char dashboard[kFrameTextBytes];
    char status[kFrameTextBytes];
    char shown[kViewTextBytes];

    // Messages take the place of what is drawn; the next frame comes below them.
    auto write_messages = [&] {
        if (terminal && view.drawn != console_view::shown::nothing && messages_waiting(state->messages))
            console_write(STDOUT_FILENO, shown, clear_for_messages(shown, view));
        write_queued_messages(state->messages);
    };

    for (;;) {
        write_messages();
        if (!is_running.load()) break;
        if (!reserved && state->display_ready.load()) {
            // main's lines are out: the frames come after them.
            write_messages();
            reserved = true;
            next_frame_ns = monotonic_ns() + period_ns;
        }
        const int64_t now = monotonic_ns();
        if (reserved && now >= next_frame_ns) {
            pthread_mutex_lock(&state->lock);
            stream_snapshot snapshot = take_snapshot(*state);
            pthread_mutex_unlock(&state->lock);
            if (snapshot.pipe_short_events != shown_pipe_short) snapshot.source_short = true;
            if (snapshot.graph_short_frames != shown_graph_short) snapshot.source_short = true;
            shown_pipe_short = snapshot.pipe_short_events;
            shown_graph_short = snapshot.graph_short_frames;
            // A stop that came while the figures were taken gets no frame after its message.
            if (!is_running.load()) break;
            const std::size_t status_bytes = format_status_line(status, snapshot);
            std::size_t n = 0;
            if (!terminal) {
                n = plain_status_line(shown, status, status_bytes);
            } else {
                const std::size_t dashboard_bytes = args->minimal_log ? 0 : format_dashboard_frame(dashboard, snapshot);
                const int rows = snapshot.source_line[0] != '\0' ? 6 : 5;
                n = terminal_frame(shown, view, terminal_columns(), args->minimal_log, dashboard, dashboard_bytes, rows,
                                   status, status_bytes);
            }
            console_write(STDOUT_FILENO, shown, n);
            next_frame_ns += period_ns;
            if (next_frame_ns <= now) next_frame_ns = now + period_ns;
        }
        // Woken early by a stop request, by main's display_ready, and every
        // 100 ms at most, so queued messages never wait for a long period.
        const int64_t slice_end = now + 100000000LL;
        wait_for_wake(reserved && next_frame_ns < slice_end ? next_frame_ns : slice_end);
    }
    // A status line on a terminal has no line end of its own: end it before
    // what follows (the stop message starts with its own).
    if (view.drawn == console_view::shown::status_line && stop_signal() == 0) console_write(STDOUT_FILENO, "\n", 1);
    write_queued_messages(state->messages);
    announce_stop();
    return nullptr;
}

bool start_monitor(logger_args& args, pthread_t& thread) {
    pthread_attr_t attr;
    const bool small = small_stack_attributes(attr);
    const int created = pthread_create(&thread, small ? &attr : nullptr, logging_thread_func, &args);
    if (small) pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fprintf(stderr, "Failed to create logging thread.\n");
        return false;
    }
    return true;
}
