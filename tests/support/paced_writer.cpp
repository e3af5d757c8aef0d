/*
 * Writes a two-channel test tone into a named pipe at a steady pace and keeps count of what the
 * pipe took. run_paced_writer waits for go, opens the pipe once it has a reader, then sleeps to
 * each block's deadline, makes the block and writes it. The frame counter moves on for dropped and
 * stalled blocks too, so the sine's phase and the stamps stay on the writer's clock whatever gets
 * through.
 */
#include "paced_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

paced_writer_stats run_paced_writer(const std::string& path, int rate, int block_frames, double period_ms,
                                    const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                    bool stamp_writes, const paced_shape* shape) {
    const paced_shape none;
    const paced_shape& how = shape != nullptr ? *shape : none;
    paced_writer_stats stats;
    int64_t refused_since_written = 0;
    // Room for 65536 stamps, about eleven minutes of 10 ms blocks, so that the list does not have
    // to grow in the middle of a timed run.
    if (stamp_writes) stats.stamps.reserve(1 << 16);
    while (!go.load() && !stop.load()) usleep(1000);
    // Opening a fifo for writing with O_NONBLOCK fails while it has no reader, so the open is
    // tried again every 2 ms until one is there or stop is set.
    int fd = -1;
    while (!stop.load() && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) usleep(2000);
    if (fd < 0) return stats;
    stats.opened = true;
    std::vector<uint8_t> block(static_cast<size_t>(block_frames) * 6);
    int64_t frame = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t start_ns = start.tv_sec * 1000000000LL + start.tv_nsec;
    const double period_ns = period_ms * 1e6;
    for (int64_t k = 1; !stop.load(); ++k) {
        // Block k is due when its last frame is made; it is written that
        // late and the shape's lateness more.
        const double due_ns = static_cast<double>(k) * period_ns;
        const double due_s = due_ns / 1e9;
        double late_ns = 0;
        // x is the place in the pattern, 0 to 1, and the lateness peaks at 0.5. With spread_ms 40
        // and pattern_s 6.4, a block due at 1.6 s is 20 ms late and one due at 3.2 s the full 40
        // ms.
        if (how.spread_ms > 0 && how.pattern_s > 0) {
            const double x = due_s / how.pattern_s - std::floor(due_s / how.pattern_s);
            late_ns = how.spread_ms * 1e6 * (1.0 - std::fabs(2.0 * x - 1.0));
        }
        const int64_t write_at = start_ns + static_cast<int64_t>(due_ns + late_ns);
        timespec next{write_at / 1000000000LL, static_cast<long>(write_at % 1000000000LL)};
        // The deadline is absolute, so a sleep cut short by a signal is simply taken up again
        // without drifting.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (stop.load()) break;
        timespec woke{};
        clock_gettime(CLOCK_MONOTONIC, &woke);
        const int64_t woke_late_ns = woke.tv_sec * 1000000000LL + woke.tv_nsec - write_at;
        if (woke_late_ns > stats.most_late_ns) stats.most_late_ns = woke_late_ns;
        if (woke_late_ns > kWriterLateNs) ++stats.blocks_late;
        if (how.stall_ms > 0 && due_s >= how.stall_at_s && due_s < how.stall_at_s + how.stall_ms / 1000.0) {
            frame += block_frames;
            ++stats.blocks_skipped;
            continue;
        }
        for (int i = 0; i < block_frames; ++i, ++frame) {
            // Both tones make whole turns in a second, so wrapping the frame number at rate leaves
            // no step in them and keeps the sine's argument small.
            const double phase = 2 * M_PI * static_cast<double>(frame % rate) / rate;
            const int32_t v[2] = {static_cast<int32_t>(std::lrint(0.5 * std::sin(1000.0 * phase) * 8388607.0)),
                                  static_cast<int32_t>(std::lrint(0.5 * std::sin(phase) * 8388607.0))};
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < 3; ++b)
                    block[static_cast<size_t>(i * 6 + c * 3 + b)] = static_cast<uint8_t>(v[c] >> (8 * b));
        }
        size_t done = 0;
        bool gone = false;
        while (done < block.size()) {
            const ssize_t n = write(fd, block.data() + done, block.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // EPIPE means the reader has closed its end. It is seen here only where SIGPIPE is
            // ignored or blocked in the process.
            if (n < 0 && errno == EPIPE) gone = true;
            if (n < 0 && errno == EAGAIN && how.blocking && !stop.load()) {
                // The wait is cut at 100 ms so that stop is looked at again even when the reader
                // takes nothing.
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (gone) break;
        if (done == block.size()) {
            refused_since_written = 0;  // the reader was still there: those stay dropped
            ++stats.blocks_written;
            stats.frames_written += block_frames;
            if (stamp_writes) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // A shaped writer's lateness and a blocking write's wait are
                // its own: its timeline is when each block was due.
                const bool shaped = how.spread_ms > 0 || how.blocking;
                stats.stamps.emplace_back(frame, shaped ? start_ns + static_cast<int64_t>(due_ns)
                                                        : now.tv_sec * 1000000000LL + now.tv_nsec);
            }
        } else {
            ++stats.blocks_dropped;
            if (done == 0) ++refused_since_written;
            if (done % 6 != 0) break;
        }
    }
    // Three blocks refused in the middle and five after the last one written count as eight up to
    // here; this leaves 3 dropped and 5 refused at the end.
    stats.blocks_dropped -= refused_since_written;
    stats.blocks_refused_at_end = refused_since_written;
    close(fd);
    return stats;
}
