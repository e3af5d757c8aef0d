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
};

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

// The cycle under way runs at another quantum than it was timed for (the
// graph applies a new quantum as the cycle starts): the next is due at
// next_cycle_ns instead.
inline void pace_retime(graph_pacer& pacer, int64_t next_cycle_ns) { pacer.next_cycle_ns = next_cycle_ns; }

// The one-shot timer fired: it stands nowhere until armed again.
inline void pace_timer_fired(graph_pacer& pacer) { pacer.timer_ns = 0; }

// The device stopped taking frames: no more cycles until a wake-up starts them again.
void pace_stop(graph_pacer& pacer);
