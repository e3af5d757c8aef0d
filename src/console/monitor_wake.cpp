/*
 * Lets one thread sleep on a semaphore until a post or a deadline, whichever comes first.
 */
#include "console/monitor_wake.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace {

sem_t g_wake;
bool g_wake_ready = false;

}  // namespace

void init_monitor_wake() {
    if (!g_wake_ready) g_wake_ready = sem_init(&g_wake, 0, 0) == 0;
}

void wake_monitor() {
    if (g_wake_ready) sem_post(&g_wake);
}

void wait_for_wake(long long until_ns) {
    struct timespec until;
    until.tv_sec = static_cast<time_t>(until_ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(until_ns % 1000000000LL);
    if (!g_wake_ready) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        return;
    }
    // A signal interrupts the wait with EINTR; the deadline is absolute, so waiting again does not
    // extend it.
    while (sem_clockwait(&g_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
}
