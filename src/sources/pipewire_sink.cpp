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

#include "console/message_queue.h"
#include "sources/driver_node.h"
#include "sources/frame_fifo.h"
#include "sources/graph_pacer.h"
#include "sources/graph_shorts.h"
#include "os/monotonic_clock.h"
#include "os/realtime.h"
#include "stream/rate_tables.h"

namespace {

constexpr const char* kNodeName = "brindlecast";
constexpr const char* kNodeDescription = "TASCAM US-144MKII";
constexpr int kConnectTimeoutSeconds = 5;
// Above PipeWire's dummy and freewheel drivers never matters (the node only
// drives the nodes linked to it); ALSA cards sit around 1000-2000.
constexpr const char* kDriverPriority = "1500";
// The smallest and the largest quantum a graph may run (PipeWire's limits);
// the ring holds the set point at the largest and two such cycles more.
constexpr uint32_t kSmallestQuantum = 16;
constexpr uint32_t kLargestQuantum = 8192;
// The headroom grows by a short's frames, rounded up to this many
// milliseconds, and never beyond the largest: 8192 frames, the most
// headroom PipeWire's own ALSA node takes in front of a sound card (its
// api.alsa.headroom, which WirePlumber sets so for the cards of virtual
// machines, whose hosts stall the whole guest), bounded only by the card's
// buffer; the ring holds it at every rate and quantum. A machine-wide stall
// (every process held up for 30-40 ms at once) is then short once and
// ridden out from then on, at the latency it needed and no more.
constexpr uint32_t kHeadroomStepMs = 1;
constexpr uint32_t kLargestHeadroomFrames = 8192;
// Links to the node's ports the node keeps track of (two a stereo player).
constexpr uint32_t kMaxLinks = 128;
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
    const rate_config* config = nullptr;
    int32_t rate = 0;
    // The playback transfers' layout the run started with: its packets size
    // the takes (they never change in a run).
    playback_layout layout = kDefaultPlaybackLayout;
    int32_t queued_transfers = 0;  // event thread: the transfers device_queue stands for
    uint32_t requested_quantum = 0;  // the quantum the node asks the graph for (its profile's)
    frame_fifo fifo;
    uint8_t* fifo_storage = nullptr;
    int wake_fd = -1;

    // PipeWire's objects: made and destroyed on the main thread, used on the
    // thread loop under its lock.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    driver_node* node = nullptr;
    spa_hook core_listener{};
    pw_loop* data_loop = nullptr;
    spa_source* wake_source = nullptr;
    spa_source* pace_timer = nullptr;
    spa_source* latency_event = nullptr;  // on the thread loop: the latency changed
    pw_registry* registry = nullptr;  // thread loop: to see the node's links come and go
    spa_hook registry_listener{};
    uint32_t node_id = SPA_ID_INVALID;  // thread loop: the node's global id
    uint32_t links[kMaxLinks]{};        // thread loop: the global ids of the links to its ports
    uint32_t link_count = 0;
    bool stream_ready = false;  // thread loop: the node stands in the graph
    bool stream_failed = false;  // thread loop: the stream or the connection failed
    pid_t data_thread = 0;       // the data loop's thread, once it has run add_wake_source
    uint32_t posted_latency = 0;  // thread loop: the latency the port reports now
    bool have_downstream_latency = false;  // thread loop: the graph set the port's other latency
    spa_latency_info downstream_latency{};

    // What the ring and the latency stand on, from whichever thread changes
    // it; anyone computes the set point and the latency from these.
    std::atomic<uint32_t> quantum{0};       // the graph's quantum (data loop)
    std::atomic<uint32_t> graph_rate{0};    // the graph's rate (data loop)
    std::atomic<uint32_t> headroom{0};      // frames beyond the margin (event thread)
    std::atomic<uint32_t> device_queue{0};  // frames below the ring (set_pipewire_device_queue)

    // Shared between PipeWire's threads and the event thread.
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<bool> streaming{false};  // the graph runs the node
    std::atomic<bool> primed{false};     // the ring has reached its set point since the graph started
    std::atomic<bool> lost{false};
    std::atomic<double> rate_diff{1.0};  // device rate / nominal, from the event thread
    // The rate the graph's format gives the node (thread loop) and the one
    // the device runs at; while they differ, what the graph delivers is not
    // the device's and is not played.
    std::atomic<int32_t> format_rate{0};
    std::atomic<int32_t> device_rate{0};
    std::atomic<int32_t> wanted_rate{0};  // a rate of the device's the graph runs at, to follow (0: none)
    std::atomic<uint32_t> links_gone{0};  // links to the node that went away (thread loop counts)
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> stalls{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<double> fill_at_take{0.0};       // the ring's fill just before a take, averaged over a few
    std::atomic<int64_t> last_take_seen_ns{0};  // CLOCK_MONOTONIC of the last take

    // Data loop only.
    graph_pacer pacer;
    uint32_t links_gone_seen = 0;
    uint64_t clock_position = 0;

    // Event thread only.
    graph_shorts shorts;
    uint32_t announced_latency = 0;  // the latency last said on the console
    uint32_t announced_quantum = 0;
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

uint32_t ring_set_point(const rate_config& config, uint32_t quantum, uint32_t headroom, const playback_layout& layout) {
    return static_cast<uint32_t>(layout.packets * (nominal_frames(config.rate) + 1) + config.rate / 1000) + headroom +
           quantum;
}

// A frame put into a transfer waits for the transfers queued ahead of it and
// plays within its own (3.5 transfers on average with 4 in flight); in the
// device's FIFO it waits its start level.
uint32_t device_queue_frames(const rate_config& config, const playback_layout& layout) {
    return static_cast<uint32_t>(playback_latency_frames(layout, config.rate));
}

// In the ring a frame waits the set point less half a take.
uint32_t ring_latency_frames(const rate_config& config, uint32_t quantum, uint32_t headroom,
                             const playback_layout& layout) {
    const uint32_t transfer = static_cast<uint32_t>(layout.packets * nominal_frames(config.rate));
    return ring_set_point(config, quantum, headroom, layout) - transfer / 2;
}

uint32_t reported_latency_frames(const rate_config& config, uint32_t quantum, uint32_t headroom,
                                 const playback_layout& layout) {
    return device_queue_frames(config, layout) + ring_latency_frames(config, quantum, headroom, layout);
}

namespace {

// ---- What the ring holds and what the node reports ------------------------

uint32_t set_point_now(const pipewire_sink& sink) {
    return ring_set_point(*sink.config, sink.quantum.load(std::memory_order_relaxed),
                          sink.headroom.load(std::memory_order_relaxed), sink.layout);
}

// The delay from the graph to the converter, as it stands: the queue below
// the ring and the ring's part.
uint32_t latency_now(const pipewire_sink& sink) {
    return sink.device_queue.load(std::memory_order_relaxed) +
           ring_latency_frames(*sink.config, sink.quantum.load(std::memory_order_relaxed),
                               sink.headroom.load(std::memory_order_relaxed), sink.layout);
}

// Asks the thread loop to report the latency again (a write that never waits).
void latency_changed(pipewire_sink& sink) {
    if (sink.latency_event != nullptr) pw_loop_signal_event(pw_thread_loop_get_loop(sink.loop), sink.latency_event);
}

// ---- The data loop: pacing the cycles and taking what they produce --------
//
// The node paces its cycles as a sound card's period timer would: one cycle
// a quantum, the quantum's time taken at the device's measured rate, so the
// graph runs exactly as fast as the device consumes. The quantum is the
// graph's: PipeWire writes the one it has settled on (from its clients'
// latencies, a forced quantum, the session manager) into the driver's clock,
// and each cycle is started with the value found there, as a sound card's
// node does. The device takes a whole transfer's frames at a time, every
// 5 ms; what the ring holds just before each take is held at a set point
// (that transfer, one quantum, a millisecond of margin and the headroom) by
// stretching or shortening the period a little: a frame of error moves the
// pace by 5/rate, so an error is worked off within a fifth of a second, and
// never by more than a quarter, so that clients which prepare their next
// buffer between cycles always have the time to.

void wake_data_loop(pipewire_sink& sink) {
    const uint64_t one = 1;
    ssize_t n = write(sink.wake_fd, &one, sizeof one);  // non-blocking; a full counter is still a wake-up
    (void)n;
}

// The quantum and rate the graph runs the next cycle at, from the clock
// PipeWire keeps for the driver; a change moves the set point and the latency.
void read_graph_cycle(pipewire_sink& sink, const spa_io_position* position) {
    if (position == nullptr) return;
    const uint64_t duration = position->clock.duration;
    const uint32_t rate = position->clock.rate.denom;
    if (duration >= kSmallestQuantum && duration <= kLargestQuantum &&
        duration != sink.quantum.load(std::memory_order_relaxed)) {
        sink.quantum.store(static_cast<uint32_t>(duration), std::memory_order_relaxed);
        // The average fill was taken with the old quantum's phase: the fill
        // as it stands is the better guess now.
        sink.fill_at_take.store(fifo_fill(sink.fifo), std::memory_order_relaxed);
        latency_changed(sink);
    }
    if (rate > 0) sink.graph_rate.store(rate, std::memory_order_relaxed);
}

// The driver's clock for the cycle about to start, as a driver fills it: now
// and the next cycle's time, the frames so far and this cycle's, the rate,
// the device's measured rate against the host's clock and the delay from
// the graph to the converter.
void stamp_clock(pipewire_sink& sink, spa_io_position* position, int64_t now, int64_t period_ns) {
    if (position == nullptr) return;
    spa_io_clock& clock = position->clock;
    const uint32_t quantum = sink.quantum.load(std::memory_order_relaxed);
    const uint32_t rate = sink.graph_rate.load(std::memory_order_relaxed);
    clock.nsec = static_cast<uint64_t>(now);
    clock.rate = SPA_FRACTION(1, rate > 0 ? rate : static_cast<uint32_t>(sink.rate));
    clock.position = sink.clock_position;
    clock.duration = quantum;
    clock.delay = latency_now(sink);
    clock.rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    clock.next_nsec = static_cast<uint64_t>(now + period_ns);
    sink.clock_position += quantum;
}

// A cycle that has not come back in this long is given up (a client died
// in it, the graph was reconfigured under it) and the next one starts
// without it. Giving up a cycle that is merely slow loses what its clients
// write in it (PipeWire counts it incomplete), so the limit is generous:
// four quanta and 20 ms, enough for a loaded machine's worst moments.
int64_t stall_limit_ns(const pipewire_sink& sink) {
    const int64_t rate = sink.graph_rate.load(std::memory_order_relaxed);
    return static_cast<int64_t>(sink.quantum.load(std::memory_order_relaxed)) * 4 * 1000000000 /
               (rate > 0 ? rate : sink.rate) + 20000000;
}

// The fill before a take rises by a quantum at each cycle's end and falls by
// a take at each take: its average is taken over at least two cycles (and
// eight takes), and an error is worked off no faster than four times that
// span, so the pace does not swing with the cycles at large quanta. At the
// quanta up to 1024 frames (at 48 kHz) a frame of error moves the pace by
// 5/rate: an error is worked off within a fifth of a second.
double takes_averaged(const pipewire_sink& sink) {
    const double take = sink.layout.packets * nominal_frames(sink.rate);
    return std::max(8.0, 2.0 * sink.quantum.load(std::memory_order_relaxed) / take);
}

double correction_per_second(const pipewire_sink& sink) {
    const double span_s = takes_averaged(sink) * sink.layout.packets / 8000.0;
    return std::min(5.0, 1.0 / (4.0 * span_s));
}

// The time of one cycle: the quantum at the graph's rate as the device's
// clock runs, corrected towards the set point. The average lags (after a
// change of quantum, a short): the period is never stretched while the ring
// as it stands (at a cycle's start, its lowest) holds less than its set point
// less a take and half a quantum, nor shortened while it holds more than a
// quantum beyond it.
int64_t cycle_period_ns(const pipewire_sink& sink) {
    const double rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    const uint32_t set_point = set_point_now(sink);
    const double error = sink.fill_at_take.load(std::memory_order_relaxed) - static_cast<double>(set_point);
    double stretch = std::clamp(1.0 + correction_per_second(sink) * error / sink.rate, 0.75, 1.25);
    const uint32_t fill = fifo_fill(sink.fifo);
    const uint32_t take = static_cast<uint32_t>(sink.layout.packets * (nominal_frames(sink.rate) + 1));
    const uint32_t quantum = sink.quantum.load(std::memory_order_relaxed);
    if (fill + take + quantum / 2 < set_point) stretch = std::min(stretch, 1.0);
    if (fill > set_point + quantum) stretch = std::max(stretch, 1.0);
    const uint32_t rate = sink.graph_rate.load(std::memory_order_relaxed);
    return static_cast<int64_t>(stretch * sink.quantum.load(std::memory_order_relaxed) * 1e9 /
                                ((rate > 0 ? rate : sink.rate) * rate_diff));
}

void arm_pace_timer(pipewire_sink& sink, int64_t at_ns) {
    if (at_ns == 0) return;
    struct timespec at = {static_cast<time_t>(at_ns / 1000000000), static_cast<long>(at_ns % 1000000000)};
    pw_loop_update_timer(sink.data_loop, sink.pace_timer, &at, nullptr, true);
}

// Starts the next cycle when it is due and none is under way; the timer is
// left at the time of the next thing to do. Cycles run only while the device
// takes frames: a cold stream (no take for a while) stops the graph's clock
// until the next take wakes it.
void pace(pipewire_sink& sink) {
    if (!sink.streaming.load(std::memory_order_acquire)) return;
    // The graph runs at a rate the device is not at (yet): no cycle takes
    // the players' frames until it is, so none is lost.
    if (sink.format_rate.load(std::memory_order_relaxed) != sink.device_rate.load(std::memory_order_relaxed)) {
        pace_stop(sink.pacer);
        return;
    }
    const int64_t now = monotonic_ns();
    if (now - sink.last_take_seen_ns.load(std::memory_order_relaxed) > kColdAfterNs) {
        pace_stop(sink.pacer);
        return;
    }
    spa_io_position* position = sink.position.load(std::memory_order_acquire);
    read_graph_cycle(sink, position);
    const int64_t period = cycle_period_ns(sink);
    // A ring far over its set point (the device stopped taking for a
    // moment) skips the cycle rather than overfill.
    const uint32_t quantum = sink.quantum.load(std::memory_order_relaxed);
    const bool skip = fifo_fill(sink.fifo) > set_point_now(sink) + 2 * quantum;
    const uint32_t gone = sink.links_gone.load(std::memory_order_relaxed);
    if (gone != sink.links_gone_seen) {
        sink.links_gone_seen = gone;
        pace_client_left(sink.pacer);
    }
    const pace_step step = pace_wake(sink.pacer, now, period, stall_limit_ns(sink), skip);
    sink.stalls.store(sink.pacer.stalls, std::memory_order_relaxed);
    if (step.start_cycle) {
        stamp_clock(sink, position, now, period);
        sink.cycles.fetch_add(1, std::memory_order_relaxed);
        driver_node_start_cycle(*sink.node);
    }
    arm_pace_timer(sink, step.arm_timer_ns);
}

void on_wake(void* data, int fd, uint32_t) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    uint64_t count = 0;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
    pace(sink);
}

void on_pace_timer(void* data, uint64_t) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    pace_timer_fired(sink.pacer);
    pace(sink);
}

// The cycle's mixed frames into the ring (real-time: the data loop).
void on_process(void* data, const uint8_t* bytes, uint32_t size) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    // A cycle given up, and the two after it, are not played: what they
    // hold may be one channel of one cycle beside the other of the next.
    const completion c = pace_completion(sink.pacer);
    // Frames at a rate the device is not running at are not the device's
    // to play (the device follows the graph's rate, or cannot): not kept.
    const bool device_rate = sink.format_rate.load(std::memory_order_relaxed) ==
                             sink.device_rate.load(std::memory_order_relaxed);
    if (c.keep && device_rate) {
        const uint32_t frames = size / kPipeFrameBytes;
        const uint32_t fitted = fifo_write(sink.fifo, bytes, frames);
        if (fitted < frames) sink.dropped.fetch_add(frames - fitted, std::memory_order_relaxed);
    }
    if (fifo_fill(sink.fifo) >= set_point_now(sink)) sink.primed.store(true, std::memory_order_release);
    // PipeWire applies a new quantum as it starts the cycle: the one that
    // just ran may have been another than the one it was timed for.
    const uint32_t timed_for = sink.quantum.load(std::memory_order_relaxed);
    read_graph_cycle(sink, sink.position.load(std::memory_order_acquire));
    if (!c.cycle_end) return;
    if (sink.pacer.cycle_pending && sink.quantum.load(std::memory_order_relaxed) != timed_for)
        pace_retime(sink.pacer, sink.pacer.cycle_started_ns + cycle_period_ns(sink));
    // The timer moves to the next cycle (at once when that is due already).
    arm_pace_timer(sink, pace_cycle_done(sink.pacer, monotonic_ns()).arm_timer_ns);
}

int add_wake_source(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    // On the data loop's own thread: its id for real-time scheduling, and
    // the stack its cycles run on made resident.
    sink.data_thread = current_thread_id();
    lock_thread_stack();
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

// ---- The thread loop: the port's latency -----------------------------------
//
// The port's latency is what every client adds to its own queue: pulse
// clients' stream latency, JACK's port latency ranges, pw-dump's Latency
// params. The node reports it as a sound card's sink does, as the input
// port's latency in frames; the latency the graph sets on the port from
// upstream is kept beside it (a latency the graph sets replaces the port's
// list).

void post_latency_params(pipewire_sink& sink) {
    const uint32_t frames = latency_now(sink);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_latency_info own = SPA_LATENCY_INFO(SPA_DIRECTION_INPUT);
    own.min_rate = own.max_rate = static_cast<int32_t>(frames);
    const spa_pod* params[2];
    uint32_t n = 0;
    params[n++] = spa_latency_build(&builder, SPA_PARAM_Latency, &own);
    if (sink.have_downstream_latency)
        params[n++] = spa_latency_build(&builder, SPA_PARAM_Latency, &sink.downstream_latency);
    driver_node_set_latency(*sink.node, params, n);
    sink.posted_latency = frames;
}

void on_latency_event(void* data, uint64_t) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (sink.node != nullptr && sink.stream_ready && latency_now(sink) != sink.posted_latency)
        post_latency_params(sink);
}

// The graph's format: its rate is the graph's (PipeWire's converter offers
// the graph's rate first, and the node offers every rate the device has).
// Another rate of the device's than the one it runs at ends this stretch of
// streaming so that the device is configured for it (pipewire_sink_wanted_rate).
void format_changed(pipewire_sink& sink, const spa_pod* param) {
    spa_audio_info_raw info{};
    if (param == nullptr || spa_format_audio_raw_parse(param, &info) < 0) return;
    const auto rate = static_cast<int32_t>(info.rate);
    sink.format_rate.store(rate, std::memory_order_relaxed);
    if (rate != sink.device_rate.load(std::memory_order_relaxed) && find_rate_config(rate) != nullptr) {
        sink.wanted_rate.store(rate);
        is_running.store(false);
    }
}

void on_format(void* data, const spa_pod* param) { format_changed(*static_cast<pipewire_sink*>(data), param); }

// The graph set the port's latency from downstream: kept beside the node's
// own, which is reported again with it.
void on_latency(void* data, const spa_pod* param) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    spa_latency_info info{};
    if (param != nullptr && spa_latency_parse(param, &info) >= 0 && info.direction != SPA_DIRECTION_INPUT) {
        sink.downstream_latency = info;
        sink.have_downstream_latency = true;
    }
    if (sink.stream_ready) post_latency_params(sink);
}

// ---- The thread loop: the node's and the connection's messages -------------

void on_bound(void* data, uint32_t id) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    sink.node_id = id;
    sink.stream_ready = true;
    pw_thread_loop_signal(sink.loop, false);
}

void on_running(void* data, bool running) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (!running) sink.primed.store(false, std::memory_order_release);
    sink.streaming.store(running, std::memory_order_release);
    if (running) wake_data_loop(sink);
}

// The node was removed from the graph or refused.
void on_gone(void* data, const char*) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    sink.primed.store(false, std::memory_order_release);
    sink.streaming.store(false, std::memory_order_release);
    sink.stream_failed = true;
    if (sink.stream_ready) {
        sink.lost.store(true);
        is_running.store(false);
    }
    pw_thread_loop_signal(sink.loop, false);
}

void on_position(void* data, spa_io_position* position) {
    static_cast<pipewire_sink*>(data)->position.store(position, std::memory_order_release);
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

// ---- The thread loop: the links to the node's ports ------------------------
//
// A player that leaves the graph in the middle of a cycle leaves that cycle
// unfinished for good (graph_pacer.h, pace_client_left): its links going
// away tell the data loop, which then gives the cycle up after a period and
// plays what the other players sent for it, instead of waiting for the
// stall limit and discarding three cycles of everyone's audio.

void on_registry_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || sink.node_id == SPA_ID_INVALID) return;
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    if (input == nullptr || std::strtoul(input, nullptr, 10) != sink.node_id || sink.link_count == kMaxLinks) return;
    sink.links[sink.link_count++] = id;
}

void on_registry_global_remove(void* data, uint32_t id) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    for (uint32_t i = 0; i < sink.link_count; ++i) {
        if (sink.links[i] != id) continue;
        sink.links[i] = sink.links[--sink.link_count];
        sink.links_gone.fetch_add(1, std::memory_order_relaxed);
        wake_data_loop(sink);
        return;
    }
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_registry_global;
    events.global_remove = on_registry_global_remove;
    return events;
}();

const driver_node_events kNodeEvents = [] {
    driver_node_events events{};
    events.bound = on_bound;
    events.gone = on_gone;
    events.running = on_running;
    events.format = on_format;
    events.latency = on_latency;
    events.position = on_position;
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
                                             "US-144MKII", PW_KEY_MEDIA_NAME, "US-144MKII playback",
                                             PW_KEY_PRIORITY_DRIVER, kDriverPriority,
                                             PW_KEY_PRIORITY_SESSION, kDriverPriority, nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%d", sink.requested_quantum, sink.rate);
    // No node.rate: the graph's rate is left to its players and the
    // session's allowed rates, and the device follows it.
    pw_properties_set(props, PW_KEY_AUDIO_CHANNELS, "2");
    pw_properties_set(props, "audio.position", "FL,FR");
    // Suspending the node saves nothing (the interface streams on) and would
    // stop its clock; an idle graph only plays silence.
    pw_properties_set(props, "session.suspend-timeout-seconds", "0");
    return props;
}

// The formats the node takes: every rate the device has (its current one
// first), two channels, 24-bit samples packed as the playback handler sends
// them. PipeWire converts its float mix to it exactly for 24-bit sources,
// and at a graph rate the device has, no resampling happens anywhere.
const spa_pod* format_param(const pipewire_sink& sink, spa_pod_builder& builder) {
    const uint32_t positions[2] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_format,
        SPA_POD_Id(SPA_AUDIO_FORMAT_S24_LE), SPA_FORMAT_AUDIO_rate,
        SPA_POD_CHOICE_ENUM_Int(1 + kRateCount, sink.rate, g_rate_configs[0].rate, g_rate_configs[1].rate,
                                g_rate_configs[2].rate, g_rate_configs[3].rate),
        SPA_FORMAT_AUDIO_channels, SPA_POD_Int(2), SPA_FORMAT_AUDIO_position,
        SPA_POD_Array(sizeof(uint32_t), SPA_TYPE_Id, 2, positions)));
}

// Made under the thread loop's lock; false after a message.
bool connect_stream(pipewire_sink& sink) {
    sink.core = pw_context_connect(sink.context, nullptr, 0);
    if (sink.core == nullptr) {
        std::fprintf(stderr, "Could not connect to PipeWire: %s\n", std::strerror(errno));
        return false;
    }
    pw_core_add_listener(sink.core, &sink.core_listener, &kCoreEvents, &sink);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    sink.node = driver_node_export(sink.context, sink.core, node_properties(sink), format_param(sink, builder),
                                   kNodeEvents, &sink);
    if (sink.node == nullptr) {
        std::fprintf(stderr, "Could not make the PipeWire node: %s\n", std::strerror(errno));
        return false;
    }
    // Until the node stands in the graph (or PipeWire refuses it).
    while (!sink.stream_ready && !sink.stream_failed)
        if (pw_thread_loop_timed_wait(sink.loop, kConnectTimeoutSeconds) != 0) break;
    if (!sink.stream_ready) {
        std::fprintf(stderr, "PipeWire did not take the node.\n");
        return false;
    }
    sink.latency_event = pw_loop_add_event(pw_thread_loop_get_loop(sink.loop), on_latency_event, &sink);
    if (sink.latency_event == nullptr) {
        std::fprintf(stderr, "Could not make the PipeWire node: %s\n", std::strerror(errno));
        return false;
    }
    post_latency_params(sink);
    sink.registry = pw_core_get_registry(sink.core, PW_VERSION_REGISTRY, 0);
    if (sink.registry == nullptr) {
        std::fprintf(stderr, "Could not make the PipeWire node: %s\n", std::strerror(errno));
        return false;
    }
    pw_registry_add_listener(sink.registry, &sink.registry_listener, &kRegistryEvents, &sink);
    return true;
}

int note_thread(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    *static_cast<pid_t*>(data) = current_thread_id();
    return 0;
}

// The data loop's thread enters its loop a moment after the context starts
// it (later still on a loaded machine); until it has, an invoke runs in the
// caller's thread instead, which would take the caller for the data thread
// and set up the node's sources beside a loop about to run. Waits (up to a
// second) until an invoke runs on that thread.
bool wait_for_data_thread(pw_loop* loop) {
    for (int i = 0; i < 1000; ++i) {
        pid_t ran_on = 0;
        pw_loop_invoke(loop, note_thread, 0, nullptr, 0, true, &ran_on);
        if (ran_on != current_thread_id()) return true;
        usleep(1000);
    }
    return false;
}

bool start_loops(pipewire_sink& sink) {
    sink.loop = pw_thread_loop_new("brindlecast-pw", nullptr);
    if (sink.loop == nullptr) return false;
    // client.conf, not client-rt.conf: the program itself makes the data
    // loop's thread real-time, with the USB event thread (os/realtime.h),
    // and no other of PipeWire's threads.
    sink.context = pw_context_new(pw_thread_loop_get_loop(sink.loop),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
    if (sink.context == nullptr) return false;
    pw_data_loop* data_loop = pw_context_get_data_loop(sink.context);
    if (data_loop == nullptr) return false;
    sink.data_loop = pw_data_loop_get_loop(data_loop);
    return wait_for_data_thread(sink.data_loop) && pw_thread_loop_start(sink.loop) == 0;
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
    sink->config = state.settings.config;
    sink->rate = state.settings.config->rate;
    sink->requested_quantum = graph_quantum(*state.settings.config, *state.settings.profile);
    sink->quantum.store(sink->requested_quantum);
    sink->graph_rate.store(static_cast<uint32_t>(sink->rate));
    sink->layout = state.settings.layout;
    sink->queued_transfers = sink->layout.transfers;
    sink->device_queue.store(device_queue_frames(*state.settings.config, sink->layout));
    sink->device_rate.store(sink->rate);
    sink->format_rate.store(sink->rate);
    // Room at the device's highest rate: the node may follow the graph to it.
    const rate_config& highest = g_rate_configs[kRateCount - 1];
    const uint32_t capacity = next_power_of_two(
        ring_set_point(highest, kLargestQuantum, kLargestHeadroomFrames, sink->layout) + 2 * kLargestQuantum);
    sink->fifo_storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity) * kPipeFrameBytes));
    sink->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sink->fifo_storage == nullptr || sink->wake_fd < 0) {
        std::fprintf(stderr, "Could not set up the PipeWire node's ring.\n");
        free_sink(sink);
        return nullptr;
    }
    fifo_attach(sink->fifo, sink->fifo_storage, capacity);
    fault_in(sink->fifo_storage, static_cast<size_t>(capacity) * kPipeFrameBytes);
    fault_in(sink, sizeof *sink);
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
                kNodeDescription, sink->rate, sink->requested_quantum, sink->requested_quantum * 1000.0 / sink->rate,
                latency_now(*sink) * 1000.0 / sink->rate);
    sink->announced_latency = latency_now(*sink);
    sink->announced_quantum = sink->requested_quantum;
    return sink;
}

bool pipewire_reachable() {
    pw_init(nullptr, nullptr);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    pw_context* context =
        loop == nullptr ? nullptr
                        : pw_context_new(pw_main_loop_get_loop(loop),
                                         pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
    pw_core* core = context == nullptr ? nullptr : pw_context_connect(context, nullptr, 0);
    const int error = errno;
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_main_loop_destroy(loop);
    pw_deinit();
    if (core == nullptr) {
        std::fprintf(stderr, "Could not connect to PipeWire: %s\n", std::strerror(error));
        return false;
    }
    return true;
}

bool pipewire_sink_lost(const pipewire_sink& sink) { return sink.lost.load(); }

void set_pipewire_device_queue(pipewire_sink& sink, uint32_t frames) {
    if (sink.device_queue.exchange(frames, std::memory_order_relaxed) != frames) latency_changed(sink);
}

pid_t pipewire_data_thread(const pipewire_sink& sink) { return sink.data_thread; }

int32_t pipewire_sink_wanted_rate(const pipewire_sink& sink) { return sink.wanted_rate.load(); }

namespace {

// On the data loop (so no cycle runs meanwhile), with the thread loop's lock
// held and the playback handler stopped: the ring emptied of the old rate's
// frames and everything that stands on the rate made anew.
int follow_rate_on_data_loop(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    auto& sink = *static_cast<pipewire_sink*>(data);
    const stream_state& state = *sink.state;
    sink.config = state.settings.config;
    sink.rate = sink.config->rate;
    sink.requested_quantum = graph_quantum(*sink.config, *state.settings.profile);
    sink.quantum.store(sink.requested_quantum, std::memory_order_relaxed);
    sink.graph_rate.store(static_cast<uint32_t>(sink.rate), std::memory_order_relaxed);
    sink.layout = state.settings.layout;
    sink.queued_transfers = sink.layout.transfers;
    sink.device_queue.store(device_queue_frames(*sink.config, sink.layout), std::memory_order_relaxed);
    fifo_attach(sink.fifo, sink.fifo_storage, sink.fifo.capacity);
    sink.primed.store(false, std::memory_order_relaxed);
    sink.fill_at_take.store(0.0, std::memory_order_relaxed);
    sink.rate_diff.store(1.0, std::memory_order_relaxed);
    sink.last_take_seen_ns.store(0, std::memory_order_relaxed);
    pace_stop(sink.pacer);
    sink.window_frames = 0;
    sink.window_start_ns = sink.last_take_ns = 0;
    end_short_run(sink.shorts);
    sink.device_rate.store(sink.rate, std::memory_order_relaxed);
    sink.wanted_rate.store(0);
    return 0;
}

}  // namespace

void pipewire_sink_follow_rate(pipewire_sink& sink) {
    pw_thread_loop_lock(sink.loop);
    pw_loop_invoke(sink.data_loop, follow_rate_on_data_loop, 0, nullptr, 0, true, &sink);
    // The graph may have moved on while the device was being configured.
    const int32_t format = sink.format_rate.load(std::memory_order_relaxed);
    if (format != sink.rate && find_rate_config(format) != nullptr) {
        sink.wanted_rate.store(format);
        is_running.store(false);
    }
    if (sink.node != nullptr && sink.stream_ready) post_latency_params(sink);
    sink.announced_latency = latency_now(sink);
    sink.announced_quantum = sink.requested_quantum;
    pw_thread_loop_unlock(sink.loop);
}

void stop_pipewire_sink(pipewire_sink* sink) {
    if (sink == nullptr) return;
    if (sink->loop != nullptr) {
        pw_thread_loop_lock(sink->loop);
        if (sink->data_loop != nullptr && (sink->wake_source != nullptr || sink->pace_timer != nullptr))
            pw_loop_invoke(sink->data_loop, remove_wake_source, 0, nullptr, 0, true, sink);
        if (sink->latency_event != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(sink->loop), sink->latency_event);
        sink->latency_event = nullptr;
        if (sink->registry != nullptr) {
            spa_hook_remove(&sink->registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(sink->registry));
        }
        sink->registry = nullptr;
        driver_node_destroy(sink->node);
        sink->node = nullptr;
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

// A take from the ring, as graph_shorts.h counts it: a short one grows the
// headroom the ring holds from now on, and the first of a run is said.
void account_take(pipewire_sink& sink, int wanted, int got) {
    const uint32_t step = kHeadroomStepMs * static_cast<uint32_t>(sink.rate) / 1000;
    const uint32_t largest = kLargestHeadroomFrames;
    const uint32_t now = sink.headroom.load(std::memory_order_relaxed);
    const short_step step_taken = note_take(sink.shorts, static_cast<uint32_t>(wanted), static_cast<uint32_t>(got),
                                            now, step, largest, monotonic_ns());
    const uint32_t grown = step_taken.headroom;
    if (grown != now) {
        sink.headroom.store(grown, std::memory_order_relaxed);
        latency_changed(sink);
    }
    if (!step_taken.say) return;
    sink.announced_latency = latency_now(sink);
    if (grown != now) {
        post_message(sink.state->messages, 1,
                     "\nPipeWire: the graph was %u frames late; the node's ring now holds %.1f ms more (headroom "
                     "%.1f ms), latency %.1f ms\n",
                     sink.shorts.run_short, (grown - now) * 1000.0 / sink.rate, grown * 1000.0 / sink.rate,
                     sink.announced_latency * 1000.0 / sink.rate);
    } else {
        post_message(sink.state->messages, 1,
                     "\nPipeWire: the graph was %u frames late; the node's ring holds its largest headroom already "
                     "(%.1f ms), latency %.1f ms\n",
                     sink.shorts.run_short, grown * 1000.0 / sink.rate, sink.announced_latency * 1000.0 / sink.rate);
    }
}

// Says the node's latency whenever it has changed (the graph's quantum or
// the headroom), as the port now reports it.
void announce_latency(pipewire_sink& sink) {
    const uint32_t latency = latency_now(sink);
    const uint32_t quantum = sink.quantum.load(std::memory_order_relaxed);
    if (latency == sink.announced_latency && quantum == sink.announced_quantum) return;
    sink.announced_latency = latency;
    sink.announced_quantum = quantum;
    const uint32_t rate = sink.graph_rate.load(std::memory_order_relaxed);
    post_message(sink.state->messages, 1, "\nPipeWire: quantum %u frames (%.1f ms) at %u Hz, latency %.1f ms\n",
                 quantum, quantum * 1000.0 / rate, rate, latency * 1000.0 / sink.rate);
}

void publish_figures(pipewire_sink& sink) {
    stream_state& state = *sink.state;  // the caller holds its lock
    state.graph_short_frames = sink.shorts.short_frames;
    state.graph_dropped_frames = sink.dropped.load(std::memory_order_relaxed);
    state.graph_cycles = sink.cycles.load(std::memory_order_relaxed);
    state.graph_stalls = sink.stalls.load(std::memory_order_relaxed);
    state.graph_rate_diff = sink.rate_diff.load(std::memory_order_relaxed);
    state.graph_quantum = sink.quantum.load(std::memory_order_relaxed);
    state.graph_rate = sink.graph_rate.load(std::memory_order_relaxed);
    state.graph_headroom_frames = sink.headroom.load(std::memory_order_relaxed);
    state.graph_latency_frames = sink.announced_latency;
    // What the ring adds to the playback queue's latency, for the latency a
    // widening of the queue says.
    state.source_latency_frames = static_cast<int32_t>(
        ring_latency_frames(*sink.config, sink.quantum.load(std::memory_order_relaxed),
                            sink.headroom.load(std::memory_order_relaxed), sink.layout));
}

// The playback queue widened (--low-latency): the queue below the ring is
// one transfer longer, reported to PipeWire; the widening has said the
// latency that follows, so it is not said again here.
void follow_playback_queue(pipewire_sink& sink, const playback_layout& layout) {
    if (layout.transfers == sink.queued_transfers) return;
    sink.queued_transfers = layout.transfers;
    set_pipewire_device_queue(sink, static_cast<uint32_t>(playback_latency_frames(layout, sink.rate)));
    sink.announced_latency = latency_now(sink);
}

int take_frames(void* context, uint8_t* dest, int frames) {
    auto& sink = *static_cast<pipewire_sink*>(context);
    if (frames <= 0) return 0;
    follow_playback_queue(sink, sink.state->layout);  // the caller holds the stream lock
    const double before = fifo_fill(sink.fifo);
    const double average = sink.fill_at_take.load(std::memory_order_relaxed);
    sink.fill_at_take.store(average + (before - average) / takes_averaged(sink), std::memory_order_relaxed);
    // Until the ring first reaches its set point after the graph starts, the
    // device plays silence: the first frames then have the whole margin
    // behind them instead of trickling out as the cycles come.
    int got = 0;
    if (sink.primed.load(std::memory_order_acquire)) {
        got = static_cast<int>(fifo_read(sink.fifo, dest, static_cast<uint32_t>(frames)));
        account_take(sink, frames, got);
    }
    sink.taken_frames += static_cast<uint64_t>(got);
    const int64_t now = monotonic_ns();
    measure_device_rate(sink, frames, now);
    // A stream that was cold restarts the graph's cycles.
    const int64_t previous = sink.last_take_seen_ns.exchange(now, std::memory_order_relaxed);
    if (now - previous > kColdAfterNs / 2) wake_data_loop(sink);
    announce_latency(sink);
    publish_figures(sink);
    return got;
}

}  // namespace

frame_source pipewire_frame_source(pipewire_sink& sink) { return frame_source{take_frames, &sink, nullptr}; }
