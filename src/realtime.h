// Real-time scheduling for the event-handling thread, where the system
// permits it: SCHED_FIFO at a modest priority and all memory locked, so that
// neither another program's load nor paging delays a completion handler.
#pragma once

// Above ordinary threaded interrupt handlers' neighbours, well below the
// kernel's own (50) and the top of the range (99).
inline constexpr int kEventThreadPriority = 10;

struct realtime_result {
    bool fifo = false;    // the calling thread now runs SCHED_FIFO
    bool locked = false;  // current and future memory is locked
};

// For the calling thread only; threads created afterwards inherit it, so
// call it once the monitor thread runs. Refusals (no privilege, a memory-lock
// limit too small) leave things as they were and say nothing. Memory is not
// locked in sanitizer builds (their shadow mappings are far too large).
realtime_result enter_realtime();
