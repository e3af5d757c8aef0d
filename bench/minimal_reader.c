#define _GNU_SOURCE
/* The yardstick for the program's own cost: a minimal C reader that does
 * the program's pipe reads and nothing else. Every PERIOD_US (5000: one
 * playback transfer of the default layout; on an absolute CLOCK_MONOTONIC
 * schedule) one non-blocking read of that much time's 6-byte frames at
 * RATE, as one playback completion reads; at the end its own CPU time per
 * second (user and kernel, getrusage) and its reads per second.
 *   bench_minimal_reader PIPE [RATE (96000)] [SECONDS (10)] [PERIOD_US (5000)] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int rate = argc > 2 ? atoi(argv[2]) : 96000;
    const int seconds = argc > 3 ? atoi(argv[3]) : 10;
    const long period_us = argc > 4 ? atol(argv[4]) : 5000;
    if (period_us < 125 || period_us > 1000000) return 2;
    const int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOATIME);
    if (fd < 0) return 1;
    static unsigned char buffer[1 << 16];
    const size_t bytes = (size_t)((long long)rate * period_us / 1000000) * 6;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long reads = 0, got_total = 0;
    const long count = seconds * 1000000L / period_us;
    for (long i = 0; i < count; ++i) {
        next.tv_nsec += period_us * 1000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        const ssize_t got = read(fd, buffer, bytes);
        ++reads;
        if (got > 0) got_total += got;
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    printf("minimal reader, %d Hz, a read every %ld us: cpu %.3f ms/s, %.1f reads/s, %.0f bytes/s\n", rate, period_us, 1000.0 * cpu / seconds,
           (double)reads / seconds, (double)got_total / seconds);
    return 0;
}
