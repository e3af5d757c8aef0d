#include "sources/graph_pacer.h"

#include <algorithm>

namespace {

pace_step arm(graph_pacer& pacer, pace_step step, int64_t at) {
    if (at != pacer.timer_ns) step.arm_timer_ns = at;
    pacer.timer_ns = at;
    return step;
}

}  // namespace

pace_step pace_wake(graph_pacer& pacer, int64_t now, int64_t period_ns, int64_t stall_ns, bool skip) {
    pace_step step;
    if (!pacer.running) {
        pacer.running = true;
        pacer.next_cycle_ns = now;
    }
    if (pacer.cycle_pending) {
        // Its end moves the timer to the next cycle; until then the timer
        // waits for the stall limit (one period when a client left in it).
        const bool left = pacer.client_left;
        if (left) stall_ns = std::min(stall_ns, period_ns);
        if (now - pacer.cycle_started_ns < stall_ns) return arm(pacer, step, pacer.cycle_started_ns + stall_ns);
        pacer.cycle_pending = false;
        pacer.client_left = false;
        if (!pacer.stopped) {
            pacer.abandoned = pacer.seen_through;
            pacer.abandoned_kept = left;
            pacer.unsettled = left ? 0 : kUnsettledCompletions;
        }
        pacer.seen_through = false;
        // A cycle a client left is no stall: nobody was late and nothing is lost.
        ++(left ? pacer.left_unfinished : pacer.stalls);
    }
    if (now >= pacer.next_cycle_ns) {
        if (!skip) {
            step.start_cycle = true;
            pacer.cycle_pending = true;
            pacer.cycle_started_ns = now;
        }
        // Keep the cadence; a cycle that started late does not bunch the next ones.
        pacer.next_cycle_ns = std::max(pacer.next_cycle_ns + period_ns, now + period_ns / 2);
    }
    return arm(pacer, step, pacer.next_cycle_ns);
}

pace_step pace_cycle_done(graph_pacer& pacer, int64_t now) {
    (void)now;
    pace_step step;
    if (!pacer.cycle_pending) return step;
    pacer.cycle_pending = false;
    if (!pacer.running) return step;
    // Due already (the cycle ran past its successor's time): the timer fires at once.
    return arm(pacer, step, pacer.next_cycle_ns);
}

completion pace_completion(graph_pacer& pacer) {
    completion c;
    // PipeWire finishing the abandoned cycle as the next one is triggered,
    // or that cycle back late before it: not the end of the one under way.
    if (pacer.abandoned) {
        pacer.abandoned = false;
        c.keep = pacer.abandoned_kept;
        pacer.abandoned_kept = false;
        return c;
    }
    c.cycle_end = true;
    if (pacer.cycle_pending) {
        pacer.seen_through = true;
        pacer.stopped = false;
        pacer.client_left = false;  // the departure left no cycle unfinished
    }
    if (pacer.unsettled > 0) {
        --pacer.unsettled;
        return c;
    }
    c.keep = true;
    return c;
}

void pace_stop(graph_pacer& pacer) {
    pacer.running = false;
    pacer.seen_through = false;
    pacer.stopped = true;
    // The graph is reconfigured or idle: nothing of a late client's races the
    // takes after it (the first frames after a rate switch are played).
    pacer.abandoned = false;
    pacer.abandoned_kept = false;
    pacer.client_left = false;
    pacer.unsettled = 0;
    pacer.timer_ns = 0;
}
