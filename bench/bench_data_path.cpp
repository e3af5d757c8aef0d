// Cost of the data path: one completion of each handler and one monitor
// frame (as it is built now and as it was), warm, on the simulated device. Each figure is time per completion
// and that time as a percentage of the 5 ms of audio one playback completion
// carries (the "pct_of_5ms" counter).
//
// The handlers resubmit their transfer; taking it back from the device
// (cancel, one event pass) and topping up the pipe and ring happen between
// completions and are not timed (manual timing around the call alone).
//
// BRINDLECAST_BENCH_ITERATIONS=N runs every benchmark for exactly N
// iterations, for a repeatable instruction count under callgrind.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "stream/feedback.h"
#include "stream/frame_ring.h"
#include "monitor/health_monitor.h"
#include "per_packet_fill.h"
#include "stream/playback.h"
#include "stream/rate_tables.h"
#include "stream/sample_format.h"
#include "sim_probe.h"
#include "stdio_monitor_text.h"
#include "sources/pipe_frames.h"

namespace {

// The playback layout of a run without --low-latency.
const playback_layout kDefaultLayout = choose_playback_layout(2, false);
const int kPacketsPerPlayback = kDefaultLayout.packets;

constexpr double kPlaybackAudioSeconds = 0.005;  // 40 microframes
constexpr size_t kPipeCapacity = 1 << 20;
constexpr size_t kPipeLowWater = 1 << 16;        // refill below this: far more than one transfer takes

// Every benchmark times its calls itself (manual time), so that the set-up
// between calls stays out of the figures, and adds them up here.
struct call_clock {
    std::chrono::steady_clock::time_point start;
    double total_seconds = 0.0;

    void begin() { start = std::chrono::steady_clock::now(); }
    void end(benchmark::State& st) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        st.SetIterationTime(seconds);
        total_seconds += seconds;
    }
    // Mean time of one call as a percentage of the 5 ms one playback completion carries.
    void report(benchmark::State& st) const {
        if (st.iterations() == 0) return;
        const double mean = total_seconds / static_cast<double>(st.iterations());
        st.counters["pct_of_5ms"] = benchmark::Counter(100.0 * mean / kPlaybackAudioSeconds);
    }
};

// A warm stream at one rate on a streaming simulated device, with a
// non-blocking pipe that the bench keeps full.
struct bench_stream {
    stream_state state;
    int fds[2] = {-1, -1};
    libusb_device_handle* handle = nullptr;
    std::vector<uint8_t> block;
    size_t in_pipe = 0;
    size_t written = 0;

    std::string fifo_dir;

    // fifo_flags 0: an anonymous pipe; otherwise a named pipe in TMPDIR (or
    // /tmp), its read end opened with these flags, as the program opens its input.
    bool open(int32_t rate, bool with_device, int fifo_flags = 0) {
        is_running.store(true);
        clear_stream_state(state);
        state.layout = state.settings.layout = kDefaultLayout;
        pthread_mutex_init(&state.lock, nullptr);
        state.settings.config = find_rate_config(rate);
        state.settings.profile = &state.settings.config->profiles[2];
        state.sync_locked = state.buffer_warmed = true;
        if (fifo_flags == 0) {
            if (pipe2(fds, O_NONBLOCK) != 0) return false;
        } else {
            const char* tmp = std::getenv("TMPDIR");
            std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-fifo-XXXXXX";
            if (mkdtemp(dir.data()) == nullptr) return false;
            fifo_dir = dir;
            const std::string path = dir + "/pipe";
            if (mkfifo(path.c_str(), 0600) != 0) return false;
            fds[0] = ::open(path.c_str(), fifo_flags);
            fds[1] = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fds[0] < 0 || fds[1] < 0) return false;
        }
        fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeCapacity));
        state.input.fifo_fd = fds[0];
        state.source = pipe_frame_source(state);
        block.resize(1 << 16);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
        if (with_device) {
            sim_probe_set_config("summary=off");
            handle = sim_probe_open_streaming(rate);
            if (handle == nullptr) return false;
        }
        return true;
    }

    void close_all() {
        if (handle != nullptr) sim_probe_finish(handle);
        handle = nullptr;
        for (int& fd : fds)
            if (fd >= 0) close(fd);
        if (!fifo_dir.empty()) {
            unlink((fifo_dir + "/pipe").c_str());
            rmdir(fifo_dir.c_str());
        }
        pthread_mutex_destroy(&state.lock);
    }

    // The writer's sample format (--format); the stream is raw, no header.
    void use_format(sample_format format) {
        state.input.raw_format = state.input.format = format;
    }

    // Whole frames only: the writer's stream then never leaves bytes held.
    void top_up_pipe(size_t bytes_taken) {
        in_pipe -= std::min(in_pipe, bytes_taken);
        const size_t frame = static_cast<size_t>(format_frame_bytes(state.input.format));
        while (in_pipe < kPipeLowWater) {
            const ssize_t put = write(fds[1], block.data(), block.size() - block.size() % frame);
            if (put <= 0) break;
            in_pipe += static_cast<size_t>(put);
        }
    }

    // At least 40 counts queued, cycling through the rate's five rows.
    void top_up_ring() {
        int row = 0;
        while (ring_fill_level(state) < static_cast<uint32_t>(kPacketsPerPlayback + kPatternLength)) {
            ring_push_row(state, state.settings.config->patterns[row]);
            row = (row + 1) % kPatternRows;
        }
    }
};

// Takes a resubmitted transfer back from the device without running its handler.
void retire(libusb_transfer* transfer) { sim_probe_take_back(transfer); }

libusb_transfer* playback_transfer(bench_stream& s, std::vector<uint8_t>& buffer) {
    const int32_t rate = s.state.settings.config->rate;
    buffer.assign(static_cast<size_t>(playback_buffer_bytes(rate, kPacketsPerPlayback)), 0);
    libusb_transfer* t = libusb_alloc_transfer(kPacketsPerPlayback);
    libusb_fill_iso_transfer(t, s.handle, kPlaybackEndpoint, buffer.data(), static_cast<int>(buffer.size()),
                             kPacketsPerPlayback, iso_playback_callback, &s.state, kTransferTimeoutMs);
    libusb_set_iso_packet_lengths(t, static_cast<unsigned int>(nominal_packet_bytes(rate)));
    return t;
}

// One whole completion: lock, ring, one pipe read, widening, resubmission.
void bm_playback_completion(benchmark::State& st, int32_t rate) {
    bench_stream s;
    if (!s.open(rate, true)) {
        st.SkipWithError("no simulated device");
        return;
    }
    std::vector<uint8_t> buffer;
    libusb_transfer* t = playback_transfer(s, buffer);
    s.top_up_pipe(0);
    call_clock clock;
    for (auto _ : st) {
        s.top_up_ring();
        t->status = LIBUSB_TRANSFER_COMPLETED;
        clock.begin();
        iso_playback_callback(t);
        clock.end(st);
        if (!is_running.load()) {
            st.SkipWithError("the handler ended the run");
            break;
        }
        retire(t);
        s.top_up_pipe(static_cast<size_t>(t->length / 2));
    }
    clock.report(st);
    libusb_free_transfer(t);
    s.close_all();
}

// The refill alone, the design in use against one read per packet, for the
// same pipe contents (no device: nothing is submitted).
using fill_fn = void (*)(stream_state&, libusb_transfer&, int32_t);

__attribute__((noinline)) void reference_fill(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    per_packet_fill_from_pipe(state, transfer, nominal);
}

void bm_fill(benchmark::State& st, int32_t rate, fill_fn fill, int fifo_flags, sample_format format) {
    bench_stream s;
    if (!s.open(rate, false, fifo_flags)) {
        st.SkipWithError("no pipe");
        return;
    }
    s.use_format(format);
    const size_t frame_bytes = static_cast<size_t>(format_frame_bytes(format));
    std::vector<uint8_t> buffer;
    libusb_transfer* t = playback_transfer(s, buffer);
    const int32_t nominal = nominal_frames(rate);
    s.top_up_pipe(0);
    call_clock clock;
    for (auto _ : st) {
        s.top_up_ring();
        clock.begin();
        pthread_mutex_lock(&s.state.lock);
        fill(s.state, *t, nominal);
        pthread_mutex_unlock(&s.state.lock);
        clock.end(st);
        s.top_up_pipe(static_cast<size_t>(t->length) / kDeviceFrameBytes * frame_bytes);
    }
    clock.report(st);
    t->buffer = nullptr;
    libusb_free_transfer(t);
    s.close_all();
}

// One feedback completion of packets packets at 48000 Hz, each the nominal 48.
void bm_feedback_completion(benchmark::State& st, int packets) {
    bench_stream s;
    if (!s.open(48000, true)) {
        st.SkipWithError("no simulated device");
        return;
    }
    uint8_t buffer[kFeedbackBufferBytes] = {};
    libusb_transfer* t = libusb_alloc_transfer(packets);
    libusb_fill_iso_transfer(t, s.handle, kFeedbackEndpoint, buffer, packets * kFeedbackPacketBytes, packets,
                             feedback_callback, &s.state, kTransferTimeoutMs);
    libusb_set_iso_packet_lengths(t, kFeedbackPacketBytes);
    call_clock clock;
    for (auto _ : st) {
        // Hold the ring at its warm level so that no push counts an overrun.
        s.state.ring_read = (s.state.ring_write - kRingWarmLevel) & kRingMask;
        t->status = LIBUSB_TRANSFER_COMPLETED;
        for (int i = 0; i < packets; ++i) {
            buffer[i * kFeedbackPacketBytes] = 48;
            t->iso_packet_desc[i].status = LIBUSB_TRANSFER_COMPLETED;
            t->iso_packet_desc[i].actual_length = kFeedbackPacketBytes;
        }
        clock.begin();
        feedback_callback(t);
        clock.end(st);
        if (!is_running.load() || !s.state.sync_locked) {
            st.SkipWithError("the feedback was not taken");
            break;
        }
        retire(t);
    }
    clock.report(st);
    libusb_free_transfer(t);
    s.close_all();
}

// One monitor pass to /dev/null, both ways the monitor has made it:
//   stdio:  under the lock, the fields through fprintf, then fflush (one
//           write), as it was before;
//   buffer: under the lock, the figures copied; outside it, the frame built
//           in one buffer and written with one write, as it is now.
// And the text alone (no write): the fprintf calls into a stdio buffer that
// is then discarded, against the buffer formatting.
// Not inlined, so that callgrind can count each on its own.
__attribute__((noinline)) void stdio_pass(std::FILE* out, stream_state& state, bool dashboard) {
    pthread_mutex_lock(&state.lock);
    const stream_snapshot snapshot = take_snapshot(state);
    dashboard ? stdio_dashboard_frame(out, snapshot) : stdio_status_line(out, snapshot);
    std::fflush(out);
    pthread_mutex_unlock(&state.lock);
}

__attribute__((noinline)) void buffer_pass(int fd, stream_state& state, bool dashboard) {
    pthread_mutex_lock(&state.lock);
    const stream_snapshot snapshot = take_snapshot(state);
    pthread_mutex_unlock(&state.lock);
    char text[kFrameTextBytes];
    const std::size_t n = dashboard ? format_dashboard_frame(text, snapshot) : format_status_line(text, snapshot);
    // The program writes through console_write, which adds a check for room
    // on a terminal or pipe; to /dev/null it is this one write.
    benchmark::DoNotOptimize(write(fd, text, n));
}

__attribute__((noinline)) void stdio_text(std::FILE* out, const stream_snapshot& snapshot, bool dashboard) {
    dashboard ? stdio_dashboard_frame(out, snapshot) : stdio_status_line(out, snapshot);
    __fpurge(out);
}

__attribute__((noinline)) std::size_t buffer_text(char* text, const stream_snapshot& snapshot, bool dashboard) {
    return dashboard ? format_dashboard_frame(text, snapshot) : format_status_line(text, snapshot);
}

enum class monitor_way { stdio_pass, buffer_pass, stdio_text, buffer_text };

// Figures as a warm stream shows them: intervals with microsecond
// resolution. With halves, three of the four end in 5 at the third decimal
// (one measured interval in ten does), each a value the buffer formatting
// hands to snprintf.
void set_monitor_figures(stream_state& state, bool halves) {
    state.last_feedback = 48;
    state.interval_now_ms = halves ? 1.005 : 1.003;
    state.interval_min_ms = halves ? 0.945 : 0.941;
    state.interval_max_ms = halves ? 1.125 : 1.127;
    state.interval_sum_ms = 2000.317;
    state.interval_count = 2000;
}

void bm_monitor(benchmark::State& st, monitor_way way, bool dashboard, bool halves) {
    bench_stream s;
    if (!s.open(48000, false)) {
        st.SkipWithError("no pipe");
        return;
    }
    std::FILE* out = std::fopen("/dev/null", "w");
    const int fd = fileno(out);
    s.top_up_ring();
    set_monitor_figures(s.state, halves);
    const stream_snapshot snapshot = take_snapshot(s.state);
    char text[kFrameTextBytes];
    call_clock clock;
    for (auto _ : st) {
        clock.begin();
        switch (way) {
        case monitor_way::stdio_pass: stdio_pass(out, s.state, dashboard); break;
        case monitor_way::buffer_pass: buffer_pass(fd, s.state, dashboard); break;
        case monitor_way::stdio_text: stdio_text(out, snapshot, dashboard); break;
        case monitor_way::buffer_text: benchmark::DoNotOptimize(buffer_text(text, snapshot, dashboard)); break;
        }
        clock.end(st);
    }
    clock.report(st);
    std::fclose(out);
    s.close_all();
}

void register_all(int64_t fixed_iterations) {
    std::vector<benchmark::internal::Benchmark*> all;
    for (const rate_config& c : g_rate_configs) {
        const std::string rate = std::to_string(c.rate);
        all.push_back(benchmark::RegisterBenchmark(("playback_completion/" + rate).c_str(), bm_playback_completion,
                                                   c.rate)->UseManualTime());
    }
    for (const rate_config& c : g_rate_configs) {
        const std::string rate = std::to_string(c.rate);
        all.push_back(benchmark::RegisterBenchmark(("fill_one_read/" + rate).c_str(), bm_fill, c.rate,
                                                   fill_from_pipe, 0, sample_format::s24_3le)->UseManualTime());
        all.push_back(benchmark::RegisterBenchmark(("fill_read_per_packet/" + rate).c_str(), bm_fill, c.rate,
                                                   reference_fill, 0, sample_format::s24_3le)->UseManualTime());
    }
    // The one-read refill for each writer's format: the conversion in the
    // pass that lays the frames out (S24_3LE is the plain path above).
    for (int32_t rate : {48000, 96000}) {
        for (sample_format format : {sample_format::s24_3le, sample_format::s24_le, sample_format::s16_le,
                                     sample_format::s32_le, sample_format::float_le}) {
            const std::string name = std::string("fill_format/") + format_name(format) + "/" + std::to_string(rate);
            all.push_back(benchmark::RegisterBenchmark(name.c_str(), bm_fill, rate, fill_from_pipe, 0, format)
                              ->UseManualTime());
        }
    }
    // The one-read refill from a named pipe, opened as the program opens it
    // (no access-time update) and as it did before.
    for (int32_t rate : {48000, 96000}) {
        const std::string name = "fill_one_read_fifo/" + std::to_string(rate);
        all.push_back(benchmark::RegisterBenchmark((name + "/noatime").c_str(), bm_fill, rate, fill_from_pipe,
                                                   O_RDONLY | O_NONBLOCK | O_NOATIME, sample_format::s24_3le)->UseManualTime());
        all.push_back(benchmark::RegisterBenchmark((name + "/atime").c_str(), bm_fill, rate, fill_from_pipe,
                                                   O_RDONLY | O_NONBLOCK, sample_format::s24_3le)->UseManualTime());
    }
    for (int packets : {1, 2, 5})
        all.push_back(benchmark::RegisterBenchmark(("feedback_completion/" + std::to_string(packets)).c_str(),
                                                   bm_feedback_completion, packets)->UseManualTime());
    const std::pair<const char*, monitor_way> ways[] = {{"monitor_pass/stdio", monitor_way::stdio_pass},
                                                         {"monitor_pass/buffer", monitor_way::buffer_pass},
                                                         {"monitor_text/stdio", monitor_way::stdio_text},
                                                         {"monitor_text/buffer", monitor_way::buffer_text}};
    for (const auto& [name, way] : ways) {
        for (bool dashboard : {true, false})
            all.push_back(benchmark::RegisterBenchmark(
                              (std::string(name) + (dashboard ? "/dashboard" : "/status_line")).c_str(), bm_monitor,
                              way, dashboard, false)->UseManualTime());
        all.push_back(benchmark::RegisterBenchmark((std::string(name) + "/dashboard_halves").c_str(), bm_monitor, way,
                                                   true, true)->UseManualTime());
    }
    for (benchmark::internal::Benchmark* b : all) {
        b->Unit(benchmark::kMicrosecond);
        if (fixed_iterations > 0) b->Iterations(fixed_iterations);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* fixed = std::getenv("BRINDLECAST_BENCH_ITERATIONS");
    register_all(fixed != nullptr ? std::strtoll(fixed, nullptr, 10) : 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
