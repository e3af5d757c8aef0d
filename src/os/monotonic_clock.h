// The program's one time base: CLOCK_MONOTONIC as a count of nanoseconds, for
// deadlines, pacing and the feedback intervals (a step of the wall clock
// never shows in it).
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t monotonic_ms() { return monotonic_ns() / 1000000; }
