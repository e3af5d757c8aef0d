// The monitor's dashboard and status line as text, and its thread's pacing
// of them against the run flag and the stream lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "monitor/health_monitor.h"
#include "monitor/terminal_view.h"
#include <algorithm>
#include "os/realtime.h"
#include "stdio_monitor_text.h"
#include "console/monitor_wake.h"
#include "console/stop_notice.h"
#include "stream/rate_tables.h"

namespace {

const std::string kClear = "\033[5A\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[5A";
const std::string kStable = "\033[1;32mSTABLE\033[0m";
const std::string kUnstable = "\033[1;31mUNSTABLE\033[0m";
const std::string kAcquired = "\033[1;32mACQUIRED\033[0m";
const std::string kWarmUp = "\033[1;33mWARM-UP\033[0m";
const std::string kLost = "\033[1;31mLOST/OFF\033[0m";

// A state as main prepares it before streaming: nothing measured yet.
class MonitorText : public ::testing::Test {
protected:
    void SetUp() override {
        clear_stream_state(state);
        state.settings.config = find_rate_config(48000);
        state.settings.profile = &state.settings.config->profiles[2];
        state.interval_min_ms = DBL_MAX;
    }

    template <typename Writer>
    std::string render(Writer write) {
        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&data, &size);
        write(out, state);
        std::fclose(out);
        std::string text(data, size);
        std::free(data);
        return text;
    }

    // The five lines of a frame, after checking the blanking prefix.
    std::vector<std::string> frame_lines() {
        const std::string text = render(write_dashboard_frame);
        EXPECT_EQ(text.compare(0, kClear.size(), kClear), 0) << text;
        std::vector<std::string> lines;
        std::size_t start = kClear.size();
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        EXPECT_EQ(start, text.size()) << "frame must end with a line end";
        EXPECT_EQ(lines.size(), 5u) << text;
        lines.resize(5);
        return lines;
    }

    stream_state state;
};

TEST_F(MonitorText, WholeDashboardFrame) {
    state.sync_locked = true;
    state.buffer_warmed = true;
    state.last_feedback = 47;
    state.ring_read = 10;
    state.ring_write = 74;  // 64 queued
    state.interval_now_ms = 1.0;
    state.interval_min_ms = 0.75;
    state.interval_max_ms = 1.25;
    state.interval_sum_ms = 5.0;
    state.interval_count = 4;
    EXPECT_EQ(render(write_dashboard_frame),
              kClear +
                  "--- TASCAM US-144MKII Stream Health ---\n"
                  " Health: " + kStable + "  Sync: " + kAcquired + " Feedback: 47 \n"
                  " Buffer: [##########----------]  64/128\n"
                  " Interval (ms) -> Now: 1.00  Min: 0.75  Avg: 1.25  Max: 1.25\n"
                  " Errors        -> Underruns: 0     Overruns: 0\n");
}

TEST_F(MonitorText, FreshStateShowsZeroIntervalsAndEmptyBar) {
    const std::vector<std::string> lines = frame_lines();
    EXPECT_EQ(lines[0], "--- TASCAM US-144MKII Stream Health ---");
    EXPECT_EQ(lines[1], " Health: " + kStable + "  Sync: " + kLost + " Feedback: 0  ");
    EXPECT_EQ(lines[2], " Buffer: [--------------------]   0/128");
    EXPECT_EQ(lines[3], " Interval (ms) -> Now: 0.00  Min: 0.00  Avg: 0.00  Max: 0.00");
    EXPECT_EQ(render(write_status_line),
              "Health: STABLE, Sync: WARMING, Avg Interval: 0.00ms, Underruns: 0, Overruns: 0 \r");
}

// The coloured words are 17 to 19 bytes, so %-18s pads only STABLE.
// With the PipeWire node as the source, its figures are the sixth line of
// the dashboard and the end of the status line.
TEST_F(MonitorText, TheNodesFiguresAreShown) {
    state.settings.config = find_rate_config(48000);
    state.settings.from_graph = true;
    state.graph_quantum = 256;
    state.graph_rate = 48000;
    state.graph_latency_frames = 1352;
    const std::string figures = "Graph: 256 frames at 48000 Hz  Short: 0 frames  Headroom: 0.0 ms  Latency: 28.2 ms";
    const std::string frame = render(write_dashboard_frame);
    EXPECT_NE(frame.find("\n Source        -> " + figures + "\n"), std::string::npos) << frame;
    EXPECT_NE(render(write_status_line).find(", Overruns: 0, " + figures + " \r"), std::string::npos);
}

TEST_F(MonitorText, HealthAndSyncWords) {
    struct row {
        uint64_t underruns, overruns;
        bool locked, warmed;
        std::string dashboard;
        const char* status;
    };
    const row rows[] = {
        {0, 0, true, true, " Health: " + kStable + "  Sync: " + kAcquired + " Feedback: 48 ",
         "Health: STABLE, Sync: ACQUIRED"},
        {0, 0, true, false, " Health: " + kStable + "  Sync: " + kWarmUp + " Feedback: 48 ",
         "Health: STABLE, Sync: WARMING"},
        {1, 0, false, false, " Health: " + kUnstable + " Sync: " + kLost + " Feedback: 48 ",
         "Health: UNSTABLE, Sync: WARMING"},
        {0, 1, true, true, " Health: " + kUnstable + " Sync: " + kAcquired + " Feedback: 48 ",
         "Health: UNSTABLE, Sync: ACQUIRED"},
        // The status line goes by the warm flag alone.
        {0, 0, false, true, " Health: " + kStable + "  Sync: " + kLost + " Feedback: 48 ",
         "Health: STABLE, Sync: ACQUIRED"},
    };
    for (const row& r : rows) {
        state.underruns = r.underruns;
        state.overruns = r.overruns;
        state.sync_locked = r.locked;
        state.buffer_warmed = r.warmed;
        state.last_feedback = 48;
        EXPECT_EQ(frame_lines()[1], r.dashboard) << r.status;
        EXPECT_EQ(render(write_status_line).rfind(r.status, 0), 0u) << render(write_status_line);
    }
}

// Silence going out in place of a writer's audio is lost audio: Health is
// not STABLE while a gap is open on a writer still writing, but a writer
// that stalled or ended loses nothing of its own.
TEST_F(MonitorText, AnOpenPipeGapIsNotStable) {
    state.settings.config = find_rate_config(48000);
    state.pipe_gap_open = true;
    for (const writer_activity a : {writer_activity::writing, writer_activity::stalled, writer_activity::ended}) {
        state.writer_clock.activity = a;
        const bool stable = a != writer_activity::writing;
        EXPECT_EQ(render(write_status_line).rfind(stable ? "Health: STABLE," : "Health: UNSTABLE,", 0), 0u)
            << render(write_status_line);
    }
}

TEST_F(MonitorText, BufferBarFollowsRingFill) {
    struct row {
        uint32_t read, write;
        const char* line;
    };
    const row rows[] = {
        {0, 0, " Buffer: [--------------------]   0/128"},
        {77, 77, " Buffer: [--------------------]   0/128"},
        {0, 6, " Buffer: [--------------------]   6/128"},
        {0, 7, " Buffer: [#-------------------]   7/128"},
        {0, 64, " Buffer: [##########----------]  64/128"},
        {0, 127, " Buffer: [###################-] 127/128"},
        {120, 3, " Buffer: [#-------------------]  11/128"},  // write index has wrapped
        {1, 0, " Buffer: [###################-] 127/128"},
    };
    for (const row& r : rows) {
        state.ring_read = r.read;
        state.ring_write = r.write;
        EXPECT_EQ(frame_lines()[2], r.line) << r.read << " -> " << r.write;
    }
}

TEST_F(MonitorText, IntervalFigures) {
    struct row {
        double now, min, max, sum;
        uint64_t count;
        const char* line;
        const char* status_avg;
    };
    const row rows[] = {
        // Just after a warm-up: minimum still unmeasured, nothing summed.
        {1.5, DBL_MAX, 0.0, 0.0, 0, " Interval (ms) -> Now: 1.50  Min: 0.00  Avg: 0.00  Max: 0.00", "0.00ms"},
        {2.0, 1.875, 2.25, 6.0, 3, " Interval (ms) -> Now: 2.00  Min: 1.88  Avg: 2.00  Max: 2.25", "2.00ms"},
        {12.5, 0.5, 40.25, 30.0, 8, " Interval (ms) -> Now: 12.50  Min: 0.50  Avg: 3.75  Max: 40.25", "3.75ms"},
    };
    for (const row& r : rows) {
        state.interval_now_ms = r.now;
        state.interval_min_ms = r.min;
        state.interval_max_ms = r.max;
        state.interval_sum_ms = r.sum;
        state.interval_count = r.count;
        EXPECT_EQ(frame_lines()[3], r.line);
        EXPECT_NE(render(write_status_line).find(std::string("Avg Interval: ") + r.status_avg + ","),
                  std::string::npos)
            << render(write_status_line);
    }
}

TEST_F(MonitorText, ErrorCountersUseFullWidth) {
    state.underruns = 3;
    state.overruns = 0;
    EXPECT_EQ(frame_lines()[4], " Errors        -> Underruns: 3     Overruns: 0");
    state.underruns = 1099511627776ull;  // 2^40: beyond 32 bits
    state.overruns = 123456;
    EXPECT_EQ(frame_lines()[4], " Errors        -> Underruns: 1099511627776 Overruns: 123456");
    state.buffer_warmed = true;
    EXPECT_EQ(render(write_status_line),
              "Health: UNSTABLE, Sync: ACQUIRED, Avg Interval: 0.00ms, Underruns: 1099511627776, "
              "Overruns: 123456 \r");
}

// The frame and line built in one buffer are byte for byte what the fields
// through stdio gave: rounding at and near a half of a hundredth (printf
// rounds the exact binary value, ties to even), widths overflowing, signs,
// and figures no clock gives but a frame must still survive.
class MonitorTextAsStdio : public ::testing::Test {
protected:
    static std::string reference(const stream_snapshot& s, bool dashboard) {
        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&data, &size);
        dashboard ? stdio_dashboard_frame(out, s) : stdio_status_line(out, s);
        std::fclose(out);
        std::string text(data, size);
        std::free(data);
        return text;
    }
    static std::string built(const stream_snapshot& s, bool dashboard) {
        char text[kFrameTextBytes];
        const std::size_t n = dashboard ? format_dashboard_frame(text, s) : format_status_line(text, s);
        EXPECT_LE(n, kFrameTextBytes);
        return std::string(text, n);
    }
    // now, min, max and the average all v; true when both texts match.
    static ::testing::AssertionResult same_text(double v, uint64_t count = 1) {
        stream_snapshot s{};
        s.sync_locked = s.buffer_warmed = true;
        s.last_feedback = 48;
        s.ring_fill = 64;
        s.interval_now_ms = s.interval_min_ms = s.interval_max_ms = v;
        s.interval_sum_ms = v * static_cast<double>(count);
        s.interval_count = count;
        for (bool dashboard : {true, false}) {
            const std::string want = reference(s, dashboard), got = built(s, dashboard);
            if (want != got)
                return ::testing::AssertionFailure() << std::hexfloat << v << std::defaultfloat << " (" << v
                                                     << "): want\n" << want << "\ngot\n" << got;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(MonitorTextAsStdio, AwkwardFigures) {
    const double values[] = {
        0.0, -0.0, 0.005, 0.015, 0.125, 0.375, 0.994999, 0.995, 1.005, 1.115, 2.675, 4.445, 9.995, 99.995,
        999.995, 1e6, 1e6 + 0.005, 123456789.005, 4294967296.125, 1e11 + 0.005, 1e12 - 0.005, 1e12, 1e12 + 0.125,
        1e15 + 0.5, 1e300, DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, -1.005, -2.675, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
    };
    for (double v : values) {
        EXPECT_TRUE(same_text(v)) << "as written";
        EXPECT_TRUE(same_text(std::nextafter(v, 0.0))) << "one step towards zero";
        EXPECT_TRUE(same_text(std::nextafter(v, DBL_MAX))) << "one step up";
    }
    // An average that is not exactly representable.
    EXPECT_TRUE(same_text(2.0 / 3.0, 3));
}

// Every thousandth of a millisecond over the range intervals take, and the
// doubles either side of it, where the rounding is decided.
TEST_F(MonitorTextAsStdio, EveryThousandthUpTo50ms) {
    int failures = 0;
    for (int k = 0; k <= 50000 && failures < 5; ++k) {
        const double v = k / 1000.0;
        for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e9)}) {
            const ::testing::AssertionResult same = same_text(w);
            if (!same) {
                ADD_FAILURE() << same.message();
                ++failures;
            }
        }
    }
}

// fd 1 redirected to a temporary file for the length of a test, so the
// thread's writes to stdout can be read back.
class MonitorThread : public MonitorText {
protected:
    void SetUp() override {
        MonitorText::SetUp();
        pthread_mutex_init(&state.lock, nullptr);
        is_running = true;
        std::fflush(stdout);
        char path[] = "/tmp/brindlecast_monitor_XXXXXX";
        capture_fd = mkstemp(path);
        ASSERT_GE(capture_fd, 0);
        unlink(path);
        saved_stdout = dup(STDOUT_FILENO);
        dup2(capture_fd, STDOUT_FILENO);
    }

    void TearDown() override {
        is_running = true;
        std::fflush(stdout);
        if (saved_stdout >= 0) {
            dup2(saved_stdout, STDOUT_FILENO);
            close(saved_stdout);
        }
        if (capture_fd >= 0) close(capture_fd);
        pthread_mutex_destroy(&state.lock);
    }

    std::string captured() {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(capture_fd, buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    // Waits (generously: sanitizers, busy machines) for at least n copies of unit.
    bool wait_for_copies(const std::string& unit, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (captured().size() >= n * unit.size() + (args.minimal_log ? 0 : 5)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void start(bool minimal, int32_t period_ms = 1) {
        // On a terminal of unknown width (the capture is a file): the
        // monitor reserves the dashboard's five lines itself.
        args = {&state, minimal, period_ms, console_kind::terminal};
        state.display_ready = true;
        ASSERT_EQ(pthread_create(&thread, nullptr, logging_thread_func, &args), 0);
    }

    void stop_and_join() {
        is_running = false;
        void* result = &args;
        pthread_join(thread, &result);
        EXPECT_EQ(result, nullptr);
    }

    // Output must be whole copies of one frame or line, nothing torn, after
    // the five reserved lines of the dashboard or before the line end that
    // ends the status line.
    void expect_only_copies_of(const std::string& unit) {
        std::string text = captured();
        const std::string reserve = "\n\n\n\n\n";
        if (args.minimal_log) {
            ASSERT_EQ(text.back(), '\n') << "the last status line is ended";
            text.pop_back();
        } else {
            ASSERT_EQ(text.compare(0, reserve.size(), reserve), 0) << text;
            text.erase(0, reserve.size());
        }
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.size() % unit.size(), 0u) << text;
        for (std::size_t at = 0; at < text.size(); at += unit.size())
            ASSERT_EQ(text.compare(at, unit.size(), unit), 0) << "at byte " << at;
    }

    int capture_fd = -1;
    int saved_stdout = -1;
    logger_args args{};
    pthread_t thread{};
};

TEST_F(MonitorThread, PrintsNothingWhenStartedAfterStop) {
    is_running = false;
    args = {&state, false, 1};
    EXPECT_EQ(logging_thread_func(&args), nullptr);
    std::fflush(stdout);
    EXPECT_EQ(captured(), "");
}

// The status line or the dashboard, redrawn each period until the stop:
// whole copies of it and nothing else (the status line ends in a line end
// only once, at the stop).
struct redraw_case {
    const char* name;
    bool minimal;
    void (*write)(std::FILE*, const stream_state&);
    void (*prepare)(stream_state&);
    std::size_t copies;
};

void PrintTo(const redraw_case& c, std::ostream* os) { *os << c.name; }

class MonitorRedraws : public MonitorThread, public ::testing::WithParamInterface<redraw_case> {};

TEST_P(MonitorRedraws, CopiesOfOneFrameUntilStopped) {
    const redraw_case& c = GetParam();
    c.prepare(state);
    const std::string unit = render(c.write);
    start(c.minimal);
    EXPECT_TRUE(wait_for_copies(unit, c.copies));
    stop_and_join();
    expect_only_copies_of(unit);
    if (c.minimal) {
        EXPECT_EQ(captured().find('\n'), captured().size() - 1) << "no line end but the last";
    }
}

const redraw_case kRedraws[] = {
    {"StatusLines", true, write_status_line, [](stream_state& s) { s.underruns = 2; }, 3},
    {"DashboardFrames", false, write_dashboard_frame, [](stream_state& s) { s.ring_write = 9; }, 2},
};

INSTANTIATE_TEST_SUITE_P(BothModes, MonitorRedraws, ::testing::ValuesIn(kRedraws),
                         [](const ::testing::TestParamInfo<redraw_case>& i) { return std::string(i.param.name); });

// Audio lost in one interval (a pipe-short event: silence went out while
// a writer's audio flowed; frames the PipeWire graph had not delivered when
// the device asked for them) marks the status line of that interval, and
// only that one: the next lines are STABLE again.
struct loss_case {
    const char* name;
    void (*lose)(stream_state&);
};

void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

class MonitorLossMarks : public MonitorThread, public ::testing::WithParamInterface<loss_case> {};

TEST_P(MonitorLossMarks, TheLossMarksItsIntervalOnly) {
    GetParam().lose(state);
    const std::string stable = render(write_status_line);
    ASSERT_EQ(stable.rfind("Health: STABLE,", 0), 0u) << stable;
    std::string unstable = stable;
    unstable.replace(0, std::strlen("Health: STABLE"), "Health: UNSTABLE");
    start(true);
    EXPECT_TRUE(wait_for_copies(stable, 4));
    stop_and_join();
    const std::string text = captured();
    EXPECT_EQ(text.rfind(unstable, 0), 0u) << text;
    EXPECT_EQ(text.find(unstable, 1), std::string::npos) << text;
    EXPECT_NE(text.find(stable), std::string::npos) << text;
}

const loss_case kLosses[] = {
    {"APipeShort", [](stream_state& s) { s.pipe_short_events = 1; }},
    {"FramesShortInTheGraph", [](stream_state& s) { s.graph_short_frames = 96; }},
};

INSTANTIATE_TEST_SUITE_P(EachLoss, MonitorLossMarks, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<loss_case>& i) { return std::string(i.param.name); });

TEST_F(MonitorThread, WaitsForTheStreamLock) {
    pthread_mutex_lock(&state.lock);
    start(true);
    // Many periods pass while the lock is ours; no line may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(captured(), "");
    // What a handler changed under the lock is what the next line shows.
    state.buffer_warmed = true;
    state.overruns = 1;
    const std::string line = render(write_status_line);
    pthread_mutex_unlock(&state.lock);
    EXPECT_TRUE(wait_for_copies(line, 1));
    stop_and_join();
    expect_only_copies_of(line);
}

// The monitor as the program starts it runs on the small stack, not the
// default one (8 MiB, every page of it locked once touched).
TEST_F(MonitorThread, StartedOnTheSmallStack) {
    args = {&state, true, 1};
    ASSERT_TRUE(start_monitor(args, thread));
    pthread_attr_t attr;
    size_t stack_size = 0;
    ASSERT_EQ(pthread_getattr_np(thread, &attr), 0);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    stop_and_join();
    EXPECT_EQ(stack_size, kThreadStackBytes);
}

TEST_F(MonitorThread, DrawsNothingBeforeMainsLinesAreOut) {
    args = {&state, false, 1, console_kind::terminal};
    ASSERT_EQ(pthread_create(&thread, nullptr, logging_thread_func, &args), 0);
    post_message(state.messages, 1, "first\n");
    // Queued lines go out (within the monitor's 100 ms slice) ...
    EXPECT_TRUE(wait_for_copies(std::string(1, 'x'), 6 - 5));
    // ... but for many of its 1 ms periods no frame follows them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(captured(), "first\n");
    post_message(state.messages, 1, "\n--- Playback active\n");
    state.display_ready = true;
    wake_monitor();
    EXPECT_TRUE(wait_for_copies(std::string(1, 'x'), 40));
    stop_and_join();
    const std::string text = captured();
    EXPECT_EQ(text.rfind("first\n\n--- Playback active\n\n\n\n\n\n\033[5A", 0), 0u) << text;
}

// Standard output that stops taking anything (a full pipe nobody reads; in
// this test even the writes block): the monitor may wait in its write, but
// never with the stream lock held, or the event thread would wait with it.
TEST_F(MonitorThread, WritesOutsideTheStreamLock) {
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    fcntl(full[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(full[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(full[1], F_SETFL, 0);  // from now on a write to it blocks
    dup2(full[1], STDOUT_FILENO);
    start(true, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the monitor is stuck in a write by now
    bool lock_was_free = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!lock_was_free && std::chrono::steady_clock::now() < deadline) {
        if (pthread_mutex_trylock(&state.lock) == 0) {
            lock_was_free = true;
            pthread_mutex_unlock(&state.lock);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Let the writes through so the monitor can end.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char sink[4096];
        fcntl(full[0], F_SETFL, O_NONBLOCK);
        while (draining.load()) {
            if (read(full[0], sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    stop_and_join();
    draining = false;
    drain.join();
    dup2(capture_fd, STDOUT_FILENO);  // before anything is reported on it
    close(full[0]);
    close(full[1]);
    EXPECT_TRUE(lock_was_free) << "the monitor held the stream lock while its output was stuck";
}

TEST_F(MonitorThread, AStopDoesNotWaitForTheRestOfALongPeriod) {
    start(false, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    is_running = false;
    wake_monitor();  // as the stop handler does
    // A monitor that sleeps out its period would take a minute.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    EXPECT_EQ(pthread_timedjoin_np(thread, nullptr, &until), 0);
    EXPECT_EQ(captured(), "") << "no frame (nor the lines one is drawn in) for a stop";
}

TEST_F(MonitorThread, WritesTheHandlersMessagesInOrderAndCountsOverflow) {
    for (uint32_t i = 0; i < kMessageSlots + 3; ++i) post_message(state.messages, 1, "m%u;", i);
    start(true, 60000);
    stop_and_join();
    std::string expected = "";
    for (uint32_t i = 0; i < kMessageSlots; ++i) expected += "m" + std::to_string(i) + ";";
    EXPECT_EQ(captured(), expected);
    EXPECT_EQ(state.messages.dropped.load(), 3u);
}

}  // namespace

namespace {

// Standard output that is no terminal (a file, the journal): whatever the
// mode asked for, one plain status line a period, each with its line end,
// and never a control sequence or a carriage return.
TEST_F(MonitorThread, ALogGetsPlainStatusLinesWithTheirLineEnds) {
    for (bool minimal : {false, true}) {
        ASSERT_EQ(ftruncate(capture_fd, 0), 0);
        lseek(STDOUT_FILENO, 0, SEEK_SET);
        is_running = true;
        state.underruns = 2;
        std::string line = render(write_status_line);
        ASSERT_GE(line.size(), 2u);
        line.replace(line.size() - 2, 2, "\n");  // its " \r" ends the line
        args = {&state, minimal, 1, console_kind::plain};
        state.display_ready = true;
        ASSERT_EQ(pthread_create(&thread, nullptr, logging_thread_func, &args), 0);
        EXPECT_TRUE(wait_for_copies(line, 3));
        stop_and_join();
        const std::string text = captured();
        EXPECT_EQ(text.find('\033'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        ASSERT_EQ(text.size() % line.size(), 0u) << text;
        for (std::size_t at = 0; at < text.size(); at += line.size())
            ASSERT_EQ(text.compare(at, line.size(), line), 0) << "at byte " << at << "\n" << text;
    }
}

// The widest visible run between two line breaks ('\n' or '\r'), escape
// sequences taking no column.
int widest_line(const std::string& text) {
    int widest = 0, used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\033') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                i += 2;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
            }
            continue;
        }
        used = (c == '\n' || c == '\r') ? 0 : used + 1;
        widest = std::max(widest, used);
    }
    return widest;
}

struct view_fixture : ::testing::Test {
    stream_state state{};
    std::string dashboard, status;
    void SetUp() override {
        clear_stream_state(state);
        state.settings.config = &g_rate_configs[1];
        state.interval_min_ms = DBL_MAX;
        state.underruns = 123456789;
        state.overruns = 987654321;
        stream_snapshot s = take_snapshot(state);
        // The adaptive source's line: wider than most terminals.
        std::snprintf(s.source_line, sizeof s.source_line, "%s",
                      "Pipe-short: 0  Writer: -12.3 ppm (fitted over 60 s)  Fill: 4800 frames (100.0 ms, target 100.0 ms)");
        char text[kFrameTextBytes];
        dashboard.assign(text, format_dashboard_frame(text, s));
        status.assign(text, format_status_line(text, s));
    }
    std::string frame(console_view& view, int columns, bool minimal) {
        char out[kViewTextBytes];
        return std::string(out, terminal_frame(out, view, columns, minimal, dashboard.data(), dashboard.size(), 6,
                                               status.data(), status.size()));
    }
};

// Every line drawn fits the terminal, whatever its width; the dashboard down
// to its least width, the status line below it.
TEST_F(view_fixture, EveryLineFitsTheTerminalsWidth) {
    for (int columns : {20, 40, kDashboardLeastColumns - 1, kDashboardLeastColumns, 80, 132, 300}) {
        for (bool minimal : {false, true}) {
            console_view view;
            std::string text = frame(view, columns, minimal);
            text += frame(view, columns, minimal);  // a redraw in place
            EXPECT_LE(widest_line(text), columns - 1) << columns << "\n" << text;
            const bool dashboard_shown = !minimal && columns >= kDashboardLeastColumns;
            EXPECT_EQ(text.find("Stream Health") != std::string::npos, dashboard_shown) << columns;
            EXPECT_EQ(text.find("Health: ") == 0 || text.find("\nHealth: ") != std::string::npos ||
                          text.find("\033[KHealth: ") != std::string::npos || text.find("\rHealth: ") != std::string::npos,
                      !dashboard_shown)
                << columns << "\n" << text;
        }
    }
    // A colour cut off keeps its reset: no colour runs on past the line.
    console_view view;
    const std::string narrow = frame(view, kDashboardLeastColumns, false);
    EXPECT_EQ(std::count(narrow.begin(), narrow.end(), '\033'), std::count(dashboard.begin(), dashboard.end(), '\033') + 0)
        << "escape sequences are kept whole, none dropped";
}

// What moves from one view to the next: the dashboard's first frame makes its
// lines; a redraw moves up over them; going narrow moves up and clears to the
// end of the screen for the status line; going wide again blanks the status
// line and makes the dashboard's lines anew; a terminal made narrower gets
// its next frame below what is on it (a terminal that reflows may have
// wrapped it); messages take the place of what is drawn.
TEST_F(view_fixture, TransitionsKeepTheFrameInPlace) {
    console_view view;
    EXPECT_EQ(frame(view, 100, false).rfind("\n\n\n\n\n\n\033[6A", 0), 0u);
    EXPECT_EQ(frame(view, 100, false).rfind("\033[6A", 0), 0u) << "in place";
    const std::string widened = frame(view, 120, false);
    EXPECT_EQ(widened.rfind("\033[6A", 0), 0u) << "wider: still in place";
    const std::string narrowed = frame(view, 100, false);
    EXPECT_EQ(narrowed.rfind("\n\n\n\n\n\n\033[6A", 0), 0u) << "narrower: a fresh frame below";
    // The status line's turn: narrower than the dashboard's least width.
    console_view wide;
    frame(wide, 100, false);
    wide.columns = 0;  // as drawn for an unknown width, so no fresh start
    const std::string to_status = frame(wide, 0, true);
    EXPECT_EQ(to_status.rfind("\033[6A\r\033[J", 0), 0u) << to_status;
    EXPECT_EQ(frame(wide, 0, false).rfind("\033[K\n\n\n\n\n\n\033[6A", 0), 0u);
    char out[64];
    EXPECT_EQ(std::string(out, clear_for_messages(out, wide)), "\033[6A\r\033[J");
    EXPECT_EQ(std::string(out, clear_for_messages(out, wide)), "") << "nothing drawn any more";
    EXPECT_EQ(frame(wide, 0, false).rfind("\n\n\n\n\n\n\033[6A", 0), 0u) << "the frame comes below the messages";
}

}  // namespace
