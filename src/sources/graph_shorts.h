// The node's account of the graph's lateness, take by take: a take the ring
// could not fill is short by the frames it lacked (the device plays them as
// silence). A run of short takes (until the next whole one) grows the ring's
// headroom by what the run lacked, rounded up to a step, never beyond the
// largest, and never given back. The first short take of every run is said,
// with the headroom it grew to; once the headroom is at its largest, a run
// is said all the same (the graph is still late), but not more than once a
// second, so a machine that stays late does not flood the console. A plain
// record and two steps, free of PipeWire, so the rules can be checked alone.
#pragma once

#include <cstdint>

struct graph_shorts {
    uint64_t short_frames = 0;   // every frame short so far (the run's summary)
    uint32_t run_short = 0;      // frames short in the takes since the last whole one
    uint32_t run_grown = 0;      // the headroom those takes have grown the ring by
    bool run_said = false;       // that run has been said
    int64_t said_at_largest_ns = 0;  // when a run was last said with the headroom at its largest (0: never)
};

// What a take asks for: the headroom from now on, and whether the run of
// shorts is to be said now (with run_short frames late).
struct short_step {
    uint32_t headroom = 0;
    bool say = false;
};

// A take that wanted `wanted` frames and got `got`, at now_ns, with the
// headroom at `headroom`; it grows in steps of `step` frames up to `largest`.
short_step note_take(graph_shorts& shorts, uint32_t wanted, uint32_t got, uint32_t headroom, uint32_t step,
                     uint32_t largest, int64_t now_ns);

// The stream stopped (the device follows another rate): a run of shorts
// ends with it, and the next short starts a run of its own.
void end_short_run(graph_shorts& shorts);
