#include "paced_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace {

void add_ns(timespec& t, int64_t ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

}  // namespace

paced_writer_stats run_paced_writer(const std::string& path, int rate, int block_frames, double period_ms,
                                    const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                    bool stamp_writes) {
    paced_writer_stats stats;
    if (stamp_writes) stats.stamps.reserve(1 << 16);
    while (!go.load() && !stop.load()) usleep(1000);
    int fd = -1;
    while (!stop.load() && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) usleep(2000);
    if (fd < 0) return stats;
    stats.opened = true;
    std::vector<uint8_t> block(static_cast<size_t>(block_frames) * 6);
    int64_t frame = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int64_t period_ns = static_cast<int64_t>(period_ms * 1e6);
    while (!stop.load()) {
        timespec woke{};
        clock_gettime(CLOCK_MONOTONIC, &woke);
        const int64_t late_ns =
            (woke.tv_sec - next.tv_sec) * 1000000000LL + (woke.tv_nsec - next.tv_nsec);
        if (late_ns > stats.most_late_ns) stats.most_late_ns = late_ns;
        if (late_ns > kWriterLateNs) ++stats.blocks_late;
        for (int i = 0; i < block_frames; ++i, ++frame) {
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
            if (n < 0 && errno == EPIPE) gone = true;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (gone) break;
        if (done == block.size()) {
            ++stats.blocks_written;
            stats.frames_written += block_frames;
            if (stamp_writes) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                stats.stamps.emplace_back(frame, now.tv_sec * 1000000000LL + now.tv_nsec);
            }
        } else {
            ++stats.blocks_dropped;
            if (done % 6 != 0) break;
        }
        add_ns(next, period_ns);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    close(fd);
    return stats;
}
