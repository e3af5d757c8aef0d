#include "sources/pipewire_sink.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/node/io.h>

#include "sources/frame_fifo.h"
#include "os/monotonic_clock.h"
#include "stream/rate_tables.h"

namespace {

constexpr const char* kNodeName = "brindlecast";
constexpr const char* kNodeDescription = "TASCAM US-144MKII";
constexpr int kConnectTimeoutSeconds = 5;
// Above PipeWire's dummy and freewheel drivers never matters (the node only
// drives the nodes linked to it); ALSA cards sit around 1000-2000.
constexpr const char* kDriverPriority = "1500";
// The largest quantum a graph may run (PipeWire's quantum limit); the ring
// holds the target and one such cycle more.
constexpr uint32_t kLargestQuantum = 8192;
// The device's measured rate is taken over windows of at least this long.
constexpr int64_t kRateWindowNs = 2000000000;
// A pause in the takes longer than this (the stream went cold) restarts the window.
constexpr int64_t kTakeGapNs = 50000000;
// Without a take for this long the stream is cold and the graph's cycles stop.
constexpr int64_t kColdAfterNs = 20000000;

uint32_t next_power_of_two(uint32_t v) {
    uint32_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

}  // namespace

struct pipewire_sink {
    stream_state* state = nullptr;
    int32_t rate = 0;
    uint32_t quantum = 0;
    uint32_t set_point = 0;  // frames the ring holds just before a take
    uint32_t latency_frames = 0;
    frame_fifo fifo;
    uint8_t* fifo_storage = nullptr;
    int wake_fd = -1;

    // PipeWire's objects: made and destroyed on the main thread, used on the
    // thread loop under its lock.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook stream_listener{};
    pw_loop* data_loop = nullptr;
    spa_source* wake_source = nullptr;
    spa_source* pace_timer = nullptr;
    bool stream_ready = false;  // thread loop: the node stands in the graph
    bool stream_failed = false;  // thread loop: the stream or the connection failed

    // Shared between PipeWire's threads and the event thread.
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<bool> streaming{false};  // the graph runs the node
    std::atomic<bool> primed{false};     // the ring has reached its set point since the graph started
    std::atomic<bool> lost{false};
    std::atomic<double> rate_diff{1.0};  // device rate / nominal, from the event thread
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> stalls{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<double> fill_at_take{0.0};       // the ring's fill just before a take, averaged over a few
    std::atomic<int64_t> last_take_seen_ns{0};  // CLOCK_MONOTONIC of the last take

    // Data loop only.
    bool cycle_pending = false;
    int64_t cycle_started_ns = 0;
    int64_t next_cycle_ns = 0;  // when the next cycle is due
    bool pacing = false;        // cycles are running at the device's pace
    uint64_t clock_position = 0;

    // Event thread only.
    uint64_t short_frames = 0;
    uint64_t taken_frames = 0;
    uint64_t window_frames = 0;
    int64_t window_start_ns = 0;
    int64_t last_take_ns = 0;
};

uint32_t graph_quantum(const rate_config& config, const latency_profile& profile) {
    const auto index = static_cast<uint32_t>(&profile - config.profiles);
    const uint32_t base = config.rate > 48000 ? 128 : 64;
    return base << index;
}

uint32_t ring_set_point(const rate_config& config, uint32_t quantum) {
    return static_cast<uint32_t>(kPacketsPerPlayback * (nominal_frames(config.rate) + 1) + config.rate / 1000) +
           quantum;
}

// A frame put into a transfer waits for the three transfers queued ahead of
// it and plays within its own: 3.5 transfers on average. In the ring it
// waits the set point less half a take; in the device's FIFO its start level.
uint32_t reported_latency_frames(const rate_config& config, uint32_t quantum) {
    const int32_t transfer = kPacketsPerPlayback * nominal_frames(config.rate);
    const int32_t queued = transfer * (2 * kPlaybackTransfers - 1) / 2;
    const int32_t ring = static_cast<int32_t>(ring_set_point(config, quantum)) - transfer / 2;
    return static_cast<uint32_t>(queued + ring + config.rate / 1000);
}

namespace {

// ---- The data loop: pacing the cycles and taking what they produce --------
//
// The node paces its cycles as a sound card's period timer would: one cycle
// a quantum, the quantum's time taken at the device's measured rate, so the
// graph runs exactly as fast as the device consumes. The device takes a
// whole transfer's frames at a time, every 5 ms; what the ring holds just
// before each take is held at a set point (that transfer, one quantum and a
// millisecond of margin) by stretching or shortening the period a little:
// a frame of error moves the pace by 5/rate, so an error is worked off within
// a fifth of a second, and never by more than a quarter, so that clients
// which prepare their next buffer between cycles always have the time to.

void wake_data_loop(pipewire_sink& sink) {
    const uint64_t one = 1;
    ssize_t n = write(sink.wake_fd, &one, sizeof one);  // non-blocking; a full counter is still a wake-up
    (void)n;
}

// The driver's clock for the cycle about to start: now, the frames so far,
// the device's measured rate and the delay to the converter.
void stamp_clock(pipewire_sink& sink, int64_t now, int64_t period_ns) {
    spa_io_position* position = sink.position.load(std::memory_order_acquire);
    if (position == nullptr) return;
    spa_io_clock& clock = position->clock;
    clock.nsec = static_cast<uint64_t>(now);
    clock.position = sink.clock_position;
    clock.delay = sink.latency_frames;
    clock.rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    clock.next_nsec = static_cast<uint64_t>(now + period_ns);
}

// A cycle that never came back in this long has been lost (the graph was
// reconfigured under it): the next one starts without it.
int64_t stall_limit_ns(const pipewire_sink& sink) {
    return static_cast<int64_t>(sink.quantum) * 4 * 1000000000 / sink.rate + 20000000;
}

// The time of one cycle: the quantum at the device's rate, corrected
// towards the set point.
int64_t cycle_period_ns(const pipewire_sink& sink) {
    const double rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    const double error = sink.fill_at_take.load(std::memory_order_relaxed) - static_cast<double>(sink.set_point);
    const double stretch = std::clamp(1.0 + 5.0 * error / sink.rate, 0.75, 1.25);
    return static_cast<int64_t>(stretch * sink.quantum * 1e9 / (sink.rate * rate_diff));
}

void arm_pace_timer(pipewire_sink& sink, int64_t at_ns) {
    struct timespec at = {static_cast<time_t>(at_ns / 1000000000), static_cast<long>(at_ns % 1000000000)};
    pw_loop_update_timer(sink.data_loop, sink.pace_timer, &at, nullptr, true);
}

// Starts the next cycle when it is due and none is under way, then sets the
// timer for the one after. Cycles run only while the device takes frames:
// a cold stream (no take for a while) stops the graph's clock until the
// next take wakes it.
void pace(pipewire_sink& sink) {
    if (!sink.streaming.load(std::memory_order_acquire)) return;
    const int64_t now = monotonic_ns();
    if (now - sink.last_take_seen_ns.load(std::memory_order_relaxed) > kColdAfterNs) {
        sink.pacing = false;
        return;
    }
    if (!sink.pacing) {
        sink.pacing = true;
        sink.next_cycle_ns = now;
    }
    if (sink.cycle_pending) {
        // Its end paces again; should it never come, the timer does.
        if (now - sink.cycle_started_ns < stall_limit_ns(sink)) {
            arm_pace_timer(sink, sink.cycle_started_ns + stall_limit_ns(sink));
            return;
        }
        sink.cycle_pending = false;
        sink.stalls.fetch_add(1, std::memory_order_relaxed);
    }
    if (now >= sink.next_cycle_ns) {
        const int64_t period = cycle_period_ns(sink);
        // A ring far over its set point (the device stopped taking for a
        // moment) skips the cycle rather than overfill.
        if (fifo_fill(sink.fifo) <= sink.set_point + 2 * sink.quantum) {
            stamp_clock(sink, now, period);
            sink.cycle_pending = true;
            sink.cycle_started_ns = now;
            sink.cycles.fetch_add(1, std::memory_order_relaxed);
            pw_stream_trigger_process(sink.stream);
        }
        // Keep the cadence; a cycle that started late does not bunch the next ones.
        sink.next_cycle_ns = std::max(sink.next_cycle_ns + period, now + period / 2);
    }
    arm_pace_timer(sink, sink.next_cycle_ns);
}

void on_wake(void* data, int fd, uint32_t) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    uint64_t count = 0;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
    pace(sink);
}

void on_pace_timer(void* data, uint64_t) { pace(*static_cast<pipewire_sink*>(data)); }

// The cycle's mixed frames into the ring (real-time: the data loop).
void on_process(void* data) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(sink.stream);
    uint32_t frames = 0;
    if (buffer != nullptr) {
        spa_data& d = buffer->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            const uint32_t offset = SPA_MIN(d.chunk->offset, d.maxsize);
            const uint32_t size = SPA_MIN(d.chunk->size, d.maxsize - offset);
            frames = size / kPipeFrameBytes;
            const uint32_t fitted = fifo_write(sink.fifo, static_cast<const uint8_t*>(d.data) + offset, frames);
            if (fitted < frames) sink.dropped.fetch_add(frames - fitted, std::memory_order_relaxed);
        }
        pw_stream_queue_buffer(sink.stream, buffer);
    }
    sink.clock_position += frames;
    if (fifo_fill(sink.fifo) >= sink.set_point) sink.primed.store(true, std::memory_order_release);
    if (sink.cycle_pending) {
        sink.cycle_pending = false;
        // A cycle that ran past its successor's time lets that one start now.
        if (monotonic_ns() >= sink.next_cycle_ns) wake_data_loop(sink);
    }
}

int add_wake_source(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    sink.wake_source = pw_loop_add_io(sink.data_loop, sink.wake_fd, SPA_IO_IN, false, on_wake, &sink);
    sink.pace_timer = pw_loop_add_timer(sink.data_loop, on_pace_timer, &sink);
    return sink.wake_source != nullptr && sink.pace_timer != nullptr ? 0 : -ENOMEM;
}

int remove_wake_source(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (sink.wake_source != nullptr) pw_loop_destroy_source(sink.data_loop, sink.wake_source);
    if (sink.pace_timer != nullptr) pw_loop_destroy_source(sink.data_loop, sink.pace_timer);
    sink.wake_source = nullptr;
    sink.pace_timer = nullptr;
    return 0;
}

// ---- The thread loop: the stream's and the connection's messages -----------

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    if (!streaming) sink.primed.store(false, std::memory_order_release);
    sink.streaming.store(streaming, std::memory_order_release);
    if (state == PW_STREAM_STATE_PAUSED || streaming) sink.stream_ready = true;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        sink.stream_failed = true;
        if (sink.stream_ready) {
            sink.lost.store(true);
            is_running.store(false);
        }
    }
    if (streaming) wake_data_loop(sink);
    pw_thread_loop_signal(sink.loop, false);
}

void on_io_changed(void* data, uint32_t id, void* area, uint32_t size) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (id != SPA_IO_Position) return;
    sink.position.store(area != nullptr && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                                          : nullptr,
                        std::memory_order_release);
}

void on_core_error(void* data, uint32_t id, int, int res, const char*) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) return;
    // The daemon went away.
    sink.stream_failed = true;
    if (sink.stream_ready) {
        sink.lost.store(true);
        is_running.store(false);
    }
    pw_thread_loop_signal(sink.loop, false);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.io_changed = on_io_changed;
    events.process = on_process;
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = on_core_error;
    return events;
}();

pw_properties* node_properties(const pipewire_sink& sink) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME, kNodeName,
                                             PW_KEY_NODE_DESCRIPTION, kNodeDescription, PW_KEY_NODE_NICK,
                                             "US-144MKII", PW_KEY_PRIORITY_DRIVER, kDriverPriority,
                                             PW_KEY_PRIORITY_SESSION, kDriverPriority, nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%d", sink.quantum, sink.rate);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%d", sink.rate);
    pw_properties_set(props, PW_KEY_AUDIO_CHANNELS, "2");
    pw_properties_set(props, "audio.position", "FL,FR");
    // Suspending the node saves nothing (the interface streams on) and would
    // stop its clock; an idle graph only plays silence.
    pw_properties_set(props, "session.suspend-timeout-seconds", "0");
    return props;
}

// The one format the node takes: the device's rate, two channels, 24-bit
// samples packed as the playback handler sends them. PipeWire converts its
// float mix to it exactly for 24-bit sources.
const spa_pod* format_param(const pipewire_sink& sink, spa_pod_builder& builder) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S24_LE;
    info.rate = static_cast<uint32_t>(sink.rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

const spa_pod* latency_param(const pipewire_sink& sink, spa_pod_builder& builder) {
    spa_process_latency_info info{};
    info.rate = static_cast<int32_t>(sink.latency_frames);
    return spa_process_latency_build(&builder, SPA_PARAM_ProcessLatency, &info);
}

// Made under the thread loop's lock; false after a message.
bool connect_stream(pipewire_sink& sink) {
    sink.core = pw_context_connect(sink.context, nullptr, 0);
    if (sink.core == nullptr) {
        std::fprintf(stderr, "Could not connect to PipeWire: %s\n", std::strerror(errno));
        return false;
    }
    pw_core_add_listener(sink.core, &sink.core_listener, &kCoreEvents, &sink);
    sink.stream = pw_stream_new(sink.core, "US-144MKII playback", node_properties(sink));
    if (sink.stream == nullptr) {
        std::fprintf(stderr, "Could not make the PipeWire node: %s\n", std::strerror(errno));
        return false;
    }
    pw_stream_add_listener(sink.stream, &sink.stream_listener, &kStreamEvents, &sink);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {format_param(sink, builder)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_RT_PROCESS |
                                                    PW_STREAM_FLAG_MAP_BUFFERS);
    const int result = pw_stream_connect(sink.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
    if (result < 0) {
        std::fprintf(stderr, "Could not make the PipeWire node: %s\n", std::strerror(-result));
        return false;
    }
    // Until the node stands in the graph (or PipeWire refuses it).
    while (!sink.stream_ready && !sink.stream_failed)
        if (pw_thread_loop_timed_wait(sink.loop, kConnectTimeoutSeconds) != 0) break;
    if (!sink.stream_ready) {
        std::fprintf(stderr, "PipeWire did not take the node.\n");
        return false;
    }
    const spa_pod* latency[1] = {latency_param(sink, builder)};
    pw_stream_update_params(sink.stream, latency, 1);
    return true;
}

bool start_loops(pipewire_sink& sink) {
    sink.loop = pw_thread_loop_new("brindlecast-pw", nullptr);
    if (sink.loop == nullptr) return false;
    // client-rt.conf: the client configuration that gives the data loop
    // real-time priority (through RTKit, or directly where permitted).
    sink.context = pw_context_new(pw_thread_loop_get_loop(sink.loop),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (sink.context == nullptr) return false;
    pw_data_loop* data_loop = pw_context_get_data_loop(sink.context);
    if (data_loop == nullptr) return false;
    sink.data_loop = pw_data_loop_get_loop(data_loop);
    return pw_thread_loop_start(sink.loop) == 0;
}

void free_sink(pipewire_sink* sink) {
    if (sink->wake_fd >= 0) close(sink->wake_fd);
    std::free(sink->fifo_storage);
    delete sink;
}

}  // namespace

pipewire_sink* start_pipewire_sink(stream_state& state) {
    pw_init(nullptr, nullptr);
    auto* sink = new pipewire_sink;
    sink->state = &state;
    sink->rate = state.settings.config->rate;
    sink->quantum = graph_quantum(*state.settings.config, *state.settings.profile);
    sink->set_point = ring_set_point(*state.settings.config, sink->quantum);
    sink->latency_frames = reported_latency_frames(*state.settings.config, sink->quantum);
    const uint32_t capacity = next_power_of_two(sink->set_point + 2 * kLargestQuantum);
    sink->fifo_storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity) * kPipeFrameBytes));
    sink->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sink->fifo_storage == nullptr || sink->wake_fd < 0) {
        std::fprintf(stderr, "Could not set up the PipeWire node's ring.\n");
        free_sink(sink);
        return nullptr;
    }
    fifo_attach(sink->fifo, sink->fifo_storage, capacity);
    state.graph_rate_diff = 1.0;

    if (!start_loops(*sink)) {
        std::fprintf(stderr, "Could not start PipeWire's loops.\n");
        stop_pipewire_sink(sink);
        return nullptr;
    }
    pw_thread_loop_lock(sink->loop);
    const bool connected = connect_stream(*sink) &&
                           pw_loop_invoke(sink->data_loop, add_wake_source, 0, nullptr, 0, true, sink) >= 0;
    pw_thread_loop_unlock(sink->loop);
    if (!connected) {
        stop_pipewire_sink(sink);
        return nullptr;
    }
    std::printf("PipeWire: node %s (\"%s\"), %d Hz, quantum %u frames (%.1f ms), latency %.1f ms\n", kNodeName,
                kNodeDescription, sink->rate, sink->quantum, sink->quantum * 1000.0 / sink->rate,
                sink->latency_frames * 1000.0 / sink->rate);
    return sink;
}

bool pipewire_sink_lost(const pipewire_sink& sink) { return sink.lost.load(); }

void stop_pipewire_sink(pipewire_sink* sink) {
    if (sink == nullptr) return;
    if (sink->loop != nullptr) {
        pw_thread_loop_lock(sink->loop);
        if (sink->data_loop != nullptr && (sink->wake_source != nullptr || sink->pace_timer != nullptr))
            pw_loop_invoke(sink->data_loop, remove_wake_source, 0, nullptr, 0, true, sink);
        if (sink->stream != nullptr) pw_stream_destroy(sink->stream);
        sink->stream = nullptr;
        if (sink->core != nullptr) pw_core_disconnect(sink->core);
        sink->core = nullptr;
        pw_thread_loop_unlock(sink->loop);
        pw_thread_loop_stop(sink->loop);
        if (sink->context != nullptr) pw_context_destroy(sink->context);
        pw_thread_loop_destroy(sink->loop);
    }
    free_sink(sink);
    pw_deinit();
}

// ---- The event thread: the playback handler's takes ------------------------

namespace {

// The device's rate as the host's clock sees it, from the frames its
// feedback asked for over a window of a few seconds.
void measure_device_rate(pipewire_sink& sink, int frames, int64_t now) {
    if (sink.last_take_ns == 0 || now - sink.last_take_ns > kTakeGapNs) {
        sink.window_start_ns = now;
        sink.window_frames = 0;
    } else {
        sink.window_frames += static_cast<uint64_t>(frames);
    }
    sink.last_take_ns = now;
    const int64_t span = now - sink.window_start_ns;
    if (span < kRateWindowNs) return;
    const double measured = static_cast<double>(sink.window_frames) * 1e9 / static_cast<double>(span) / sink.rate;
    // Outside +-1 %, the window held a disturbance, not the crystal.
    if (measured > 0.99 && measured < 1.01) {
        const double previous = sink.rate_diff.load(std::memory_order_relaxed);
        sink.rate_diff.store(previous + 0.5 * (measured - previous), std::memory_order_relaxed);
    }
    sink.window_start_ns = now;
    sink.window_frames = 0;
}

int take_frames(void* context, uint8_t* dest, int frames) {
    auto& sink = *static_cast<pipewire_sink*>(context);
    if (frames <= 0) return 0;
    const double before = fifo_fill(sink.fifo);
    const double average = sink.fill_at_take.load(std::memory_order_relaxed);
    sink.fill_at_take.store(average + (before - average) / 8.0, std::memory_order_relaxed);
    // Until the ring first reaches its set point after the graph starts, the
    // device plays silence: the first frames then have the whole margin
    // behind them instead of trickling out as the cycles come.
    int got = 0;
    if (sink.primed.load(std::memory_order_acquire)) {
        got = static_cast<int>(fifo_read(sink.fifo, dest, static_cast<uint32_t>(frames)));
        if (got < frames) sink.short_frames += static_cast<uint64_t>(frames - got);
    }
    sink.taken_frames += static_cast<uint64_t>(got);
    const int64_t now = monotonic_ns();
    measure_device_rate(sink, frames, now);
    // A stream that was cold restarts the graph's cycles.
    const int64_t previous = sink.last_take_seen_ns.exchange(now, std::memory_order_relaxed);
    if (now - previous > kColdAfterNs / 2) wake_data_loop(sink);

    stream_state& state = *sink.state;  // the caller holds its lock
    state.graph_short_frames = sink.short_frames;
    state.graph_dropped_frames = sink.dropped.load(std::memory_order_relaxed);
    state.graph_cycles = sink.cycles.load(std::memory_order_relaxed);
    state.graph_stalls = sink.stalls.load(std::memory_order_relaxed);
    state.graph_rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    return got;
}

}  // namespace

frame_source pipewire_frame_source(pipewire_sink& sink) { return frame_source{take_frames, &sink, nullptr}; }
