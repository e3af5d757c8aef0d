// The dashboard frame and status line as the monitor wrote them before it
// built them in one buffer: the fields through stdio, four doubles with
// "%4.2f". Kept as the reference the buffer formatting must match byte for
// byte, and as the baseline its cost is measured against.
#pragma once

#include <cfloat>
#include <cinttypes>
#include <cstdio>

#include "monitor/health_monitor.h"

inline void stdio_dashboard_frame(std::FILE* out, const stream_snapshot& s) {
    const bool stable = s.underruns == 0 && s.overruns == 0 && s.lost_packets == 0 && !s.source_short;
    const char* sync = !s.sync_locked     ? "\033[1;31mLOST/OFF\033[0m"
                       : s.buffer_warmed ? "\033[1;32mACQUIRED\033[0m"
                                         : "\033[1;33mWARM-UP\033[0m";
    const int cells = static_cast<int>(static_cast<double>(s.ring_fill) / static_cast<double>(kRingSize) * 20);
    const double average = s.interval_count == 0 ? 0.0 : s.interval_sum_ms / static_cast<double>(s.interval_count);
    const double minimum = s.interval_min_ms == DBL_MAX ? 0.0 : s.interval_min_ms;

    std::fputs("\033[5A\033[K\n\033[K\n\033[K\n\033[K\n\033[K\n\033[5A", out);
    std::fputs("--- TASCAM US-144MKII Stream Health ---\n", out);
    std::fprintf(out, " Health: %-18s Sync: %-18s Feedback: %-3d\n",
                 stable ? "\033[1;32mSTABLE\033[0m" : "\033[1;31mUNSTABLE\033[0m", sync, s.last_feedback);
    std::fputs(" Buffer: [", out);
    for (int k = 0; k < 20; ++k) std::fputc(k < cells ? '#' : '-', out);
    std::fprintf(out, "] %3u/%d\n", s.ring_fill, static_cast<int>(kRingSize));
    std::fprintf(out, " Interval (ms) -> Now: %4.2f  Min: %4.2f  Avg: %4.2f  Max: %4.2f\n", s.interval_now_ms,
                 minimum, average, s.interval_max_ms);
    std::fprintf(out, " Errors        -> Underruns: %-5" PRIu64 " Overruns: %" PRIu64 "\n", s.underruns,
                 s.overruns);
}

inline void stdio_status_line(std::FILE* out, const stream_snapshot& s) {
    const bool stable = s.underruns == 0 && s.overruns == 0 && s.lost_packets == 0 && !s.source_short;
    const double average = s.interval_count == 0 ? 0.0 : s.interval_sum_ms / static_cast<double>(s.interval_count);
    std::fprintf(out, "Health: %s, Sync: %s, Avg Interval: %.2fms, Underruns: %" PRIu64 ", Overruns: %" PRIu64 " \r",
                 stable ? "STABLE" : "UNSTABLE", s.buffer_warmed ? "ACQUIRED" : "WARMING", average, s.underruns,
                 s.overruns);
}
