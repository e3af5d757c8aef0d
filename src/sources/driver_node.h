// The node as PipeWire sees it: a plain SPA node with one input port, put
// in PipeWire's adapter (which converts the graph's float mix to the port's
// format) and exported to the daemon, as a sound card's node is.
//
// Why not a pw_stream: a stream that drives its graph hands every cycle's
// end to its main loop, so a second thread wakes once per cycle for
// nothing. This node's cycles begin and end on the data loop alone: the
// data loop starts a cycle (driver_node_start_cycle) and the graph's end of
// it calls the process event there; no other loop is woken per cycle.
//
// Threads: the node's messages (format, latency, buffers, start and pause)
// come on the context's main loop, where every event but process is
// emitted and where the other calls are made; process and
// driver_node_start_cycle run on the context's data loop.
#pragma once

#include <cstdint>

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

struct driver_node;

struct driver_node_events {
    // The daemon took the node: it stands in the graph (not yet running),
    // as the global `id`.
    void (*bound)(void* data, uint32_t id);
    // The node is gone from the graph (removed from outside, or refused).
    void (*gone)(void* data, const char* reason);
    // The graph starts (true) or stops (false) running the node's cycles.
    void (*running)(void* data, bool running);
    // The graph set the port's format (nullptr: cleared).
    void (*format)(void* data, const spa_pod* format);
    // The graph set a latency on the port; the port's latency list is then
    // that one alone until driver_node_set_latency.
    void (*latency)(void* data, const spa_pod* latency);
    // The graph's clock for the node's cycles (nullptr: none).
    void (*position)(void* data, spa_io_position* position);
    // Data loop: a cycle came back with these bytes of the port's format.
    void (*process)(void* data, const uint8_t* bytes, uint32_t size);
};

// Makes the node with `props` (taken, freed on failure too) offering
// `enum_format` on its port and exports it through `core`. nullptr with
// errno set when the adapter or the export fails.
driver_node* driver_node_export(pw_context* context, pw_core* core, pw_properties* props,
                                const spa_pod* enum_format, const driver_node_events& events, void* data);

// Data loop: starts one graph cycle now. Negative when the node is not
// running (the graph ignores it).
int driver_node_start_cycle(driver_node& node);

// Replaces the port's latency params with these and tells the graph.
void driver_node_set_latency(driver_node& node, const spa_pod* const* params, uint32_t count);

// Takes the node out of the graph and frees it. No event is emitted any more.
void driver_node_destroy(driver_node* node);
