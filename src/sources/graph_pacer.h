// When a driver node starts its graph's cycles: one cycle per quantum of the
// device's time, one timer on the node's data loop. A plain record and three
// steps, free of PipeWire, so the timing rules can be checked on their own.
//
// The rules: a cycle starts when it is due and none is under way; a cycle
// still under way when the next is due delays it until it comes back (or
// until the stall limit, when it is given up for lost); whatever woke the
// loop, the timer always stands at the time of the next thing to do, so no
// wake-up (the device's, a cycle's end) can leave the graph without its next
// cycle.
#pragma once

#include <cstdint>

struct graph_pacer {
    bool running = false;        // cycles are being paced (the device takes frames)
    bool cycle_pending = false;  // a cycle was started and has not come back
    int64_t cycle_started_ns = 0;
    int64_t next_cycle_ns = 0;   // when the next cycle is due
    int64_t timer_ns = 0;        // where the timer stands (0: not armed by the pacer)
    uint64_t stalls = 0;         // cycles given up for lost
    uint64_t left_unfinished = 0;  // cycles given up because a client left in them
    // A cycle given up is not over for the graph: PipeWire finishes it
    // inside the node's next trigger (the node's process runs there, before
    // the new cycle starts), or it comes back late after all, before anything
    // of the new cycle: the next completion is that one's, not the new
    // cycle's end. A cycle given up right after another (no cycle seen
    // through in between) is not taken for abandoned so: a graph with no
    // client ends each new cycle inside its trigger, and taking that for the
    // abandoned one's would leave every cycle to its stall limit.
    bool seen_through = false;  // a cycle ended since the last give-up or stop
    bool abandoned = false;
    // No cycle has ended since the last stop (or the start): a cycle under
    // way now was left so by the stop (the graph reconfigured) and is no late
    // client's; giving it up discards nothing.
    bool stopped = true;
    // Completions still to be discarded after a give-up: the late clients go
    // on with the next cycle while the node takes the last one, each port on
    // its own, so the two cycles after it may hold one channel from one
    // cycle and the other from the next.
    uint32_t unsettled = 0;
    // A client linked to the node left the graph (pace_client_left) and no
    // cycle has ended since: the cycle under way may be one the graph never
    // finishes.
    bool client_left = false;
    // What PipeWire delivers for the cycle given up is played all the same
    // (it was given up for a client that left, not for a late one).
    bool abandoned_kept = false;
};

// Completions discarded after a cycle was given up (besides the abandoned one's).
inline constexpr uint32_t kUnsettledCompletions = 2;

// What a wake-up asks of the data loop: start a cycle now or not, and the
// time to arm the timer for (0: leave it as it stands).
struct pace_step {
    bool start_cycle = false;
    int64_t arm_timer_ns = 0;
};

// A wake-up at `now` (the timer, or the device's takes after a cold spell).
// period_ns: the next cycle's time; stall_ns: how long a cycle may take
// before it is given up; skip: the ring is too full for another cycle (the
// cycle's time passes without one).
pace_step pace_wake(graph_pacer& pacer, int64_t now, int64_t period_ns, int64_t stall_ns, bool skip);

// The cycle under way came back at `now`: the timer's new time, if it must move.
pace_step pace_cycle_done(graph_pacer& pacer, int64_t now);

// A completion of the graph (the node's process call, inside its own
// trigger or not): whether it ends the cycle under way (then pace_cycle_done
// follows) or is the abandoned cycle's, and whether what it delivered is a
// whole cycle to play (never the abandoned cycle's, nor the next ones' while
// unsettled).
struct completion {
    bool cycle_end = false;
    bool keep = false;
};
completion pace_completion(graph_pacer& pacer);

// The cycle under way runs at another quantum than it was timed for (the
// graph applies a new quantum as the cycle starts): the next is due at
// next_cycle_ns instead.
inline void pace_retime(graph_pacer& pacer, int64_t next_cycle_ns) { pacer.next_cycle_ns = next_cycle_ns; }

// A client linked to the node left the graph (one of the node's links went
// away). A cycle under way that the client was part of is never finished
// by the graph: PipeWire (0.3.65) takes the link out of the count of the
// cycles to come, not out of the one under way, where the node still waits
// for the client. Such a cycle is given up one period after it started
// instead of at the stall limit, and nothing is discarded: no client of it
// is late, so what the others delivered for it (PipeWire finishes it as
// the next cycle starts) is whole, and so are the cycles after it. A cycle
// that ends by itself after the departure is a cycle like any other.
inline void pace_client_left(graph_pacer& pacer) { pacer.client_left = true; }

// The one-shot timer fired: it stands nowhere until armed again.
inline void pace_timer_fired(graph_pacer& pacer) { pacer.timer_ns = 0; }

// The device stopped taking frames (or the graph is reconfigured): no more
// cycles until a wake-up starts them again, and nothing left to discard.
void pace_stop(graph_pacer& pacer);
