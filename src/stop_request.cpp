/*
 * Carries a stop request from a signal handler to the threads that act on it. The handler clears
 * is_running and notes the signal, a semaphore ends the monitor's wait early, and announce_stop
 * later turns the noted signal into one message.
 */
#include "stop_request.h"

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "console.h"
#include "stream_types.h"

namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_stop_announced{false};
sem_t g_wake;
bool g_wake_ready = false;

}  // namespace

void sigint_handler(int signal_number) {
    // sem_post may change errno, which the interrupted code could be about to read.
    const int saved_errno = errno;
    stop_requested.store(true);  // also ends a wait for the interface (--wait)
    // Only the first request counts: the flag is taken in one step, so two
    // signals arriving together on two threads cannot both be noted.
    if (is_running.exchange(false)) {
        g_stop_signal.store(signal_number);
        wake_monitor();
    }
    errno = saved_errno;
}

void install_stop_handlers() {
    // Ready before the handlers go in, and set up once, so a second call cannot reset a semaphore
    // in use.
    if (!g_wake_ready) g_wake_ready = sem_init(&g_wake, 0, 0) == 0;
    struct sigaction action = {};
    action.sa_handler = sigint_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

int stop_signal() { return g_stop_signal.load(); }

const char* stop_message(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "\n\n\n\n\nCtrl+C detected, stopping...\n";
    case SIGTERM: return "\n\n\n\n\nSIGTERM received, stopping...\n";
    case SIGHUP: return "\n\n\n\n\nSIGHUP received (terminal closed), stopping...\n";
    default: return "\n\n\n\n\nStop requested, stopping...\n";
    }
}

void announce_stop() {
    const int signal_number = g_stop_signal.load();
    // The signal is tested first, so a call before it arrives does not use up the one
    // announcement.
    if (signal_number == 0 || g_stop_announced.exchange(true)) return;
    const char* message = stop_message(signal_number);
    console_write(STDOUT_FILENO, message, std::strlen(message));
}

void wake_monitor() {
    // The post is kept if nobody waits yet: the next wait returns at once.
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
    // The deadline is absolute, so trying again after a signal does not lengthen the wait.
    while (sem_clockwait(&g_wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
}
