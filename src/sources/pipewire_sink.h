// The interface as a PipeWire output: an Audio/Sink node named "brindlecast"
// that drives its graph at the device's pace.
//
// The node runs on PipeWire's own threads (a thread loop for its messages,
// the context's data loop for its cycles), never on the USB event thread; it
// is a plain SPA node in PipeWire's adapter (sources/driver_node.h), so a
// cycle wakes the data loop alone, as a sound card's node does.
// The data loop starts one graph cycle per quantum (the graph's own, read
// from its clock at every cycle: whatever clients or the session manager
// make it), timed at the device's measured rate and trimmed by how full the
// ring is when the playback handler takes from it; the handler's takes
// restart the cycles after a cold spell through an eventfd (a write that
// never waits). So the graph runs exactly as fast as the device's clock
// consumes, applications are paced by the interface's crystal, and the graph
// clock carries the cycle's duration and rate, the device's measured rate
// (rate_diff) and the node's latency (queued transfers plus the ring), which
// the node's port reports to every client too.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "stream/frame_source.h"
#include "stream/stream_types.h"

struct pipewire_sink;

// Frames per graph cycle the node asks for: 64 at 44.1/48 kHz for the Lowest
// profile, doubling with each profile, twice that at 88.2/96 kHz.
uint32_t graph_quantum(const rate_config& config, const latency_profile& profile);

// Frames the node holds in its ring just before each take: the most one
// playback transfer takes (its packets of nominal + 1 frames: 40 packets in
// the usual layout), a millisecond of margin, the headroom it has grown (the
// graph's lateness seen so far) and one quantum (the cycles' phase against
// the takes).
uint32_t ring_set_point(const rate_config& config, uint32_t quantum, uint32_t headroom = 0,
                        const playback_layout& layout = kDefaultPlaybackLayout);

// The delay below the ring, in frames: a frame put into a transfer waits
// for the ones queued ahead of it and plays within its own (3.5 transfers
// of 5 ms in the usual layout), then the device's FIFO start level
// (playback_latency_frames).
uint32_t device_queue_frames(const rate_config& config, const playback_layout& layout = kDefaultPlaybackLayout);

// The ring's part of the delay: its set point less half a take.
uint32_t ring_latency_frames(const rate_config& config, uint32_t quantum, uint32_t headroom = 0,
                             const playback_layout& layout = kDefaultPlaybackLayout);

// The delay from the graph to the device's converter the node reports, in
// frames: the queue below the ring and the ring's part.
uint32_t reported_latency_frames(const rate_config& config, uint32_t quantum, uint32_t headroom = 0,
                                 const playback_layout& layout = kDefaultPlaybackLayout);

// Whether the user's PipeWire can be reached now: connects and disconnects
// again, so that a run finds PipeWire missing before it takes the device.
// false after "Could not connect to PipeWire: <reason>" on standard error.
bool pipewire_reachable();

// Connects to the user's PipeWire, makes the node and waits until it stands
// in the graph. Everything the data path needs is allocated here. nullptr
// after a message on standard error when PipeWire cannot be reached or the
// node cannot be made. `state` is the run's stream state; the source feeds
// its graph figures there.
pipewire_sink* start_pipewire_sink(stream_state& state);

// The node's ring as the playback handler's source of frames: whole frames
// as the graph delivered them; the take wakes the node for the next cycles.
frame_source pipewire_frame_source(pipewire_sink& sink);

// The delay below the node's ring as it now stands, in frames (the transfers
// queued at the bus and the device's FIFO; device_queue_frames for the usual
// layout, which the node starts with). The node adds its ring and reports the
// sum to PipeWire: its port's latency (what pulse, JACK and native clients
// compensate for) and its clock's delay. From any thread; never blocks.
void set_pipewire_device_queue(pipewire_sink& sink, uint32_t frames);

// True once PipeWire has gone away under a running node (the daemon stopped
// or the node was destroyed from outside); the run is then ended.
bool pipewire_sink_lost(const pipewire_sink& sink);

// The kernel id of the thread that runs the node's cycles (PipeWire's data
// loop), for real-time scheduling.
pid_t pipewire_data_thread(const pipewire_sink& sink);

// A rate of the device's other than the one it runs at, which the graph now
// runs at (0: none). When it appears the node clears is_running so that the
// stream stops; the caller then configures the device for that rate, sets
// it in the stream state's settings and calls pipewire_sink_follow_rate.
int32_t pipewire_sink_wanted_rate(const pipewire_sink& sink);

// The node takes the rate and profile now in the stream state's settings:
// its ring starts empty, its quantum, latency and measured rate anew. Call
// only while the playback handler cannot run (every transfer collected).
void pipewire_sink_follow_rate(pipewire_sink& sink);

// Removes the node from the graph and frees everything. Call only once the
// playback handler can no longer run (every transfer collected).
void stop_pipewire_sink(pipewire_sink* sink);
