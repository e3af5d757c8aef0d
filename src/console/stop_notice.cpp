/*
 * Splits the stop message in two: a handler just stores the signal number in an atomic, and an
 * ordinary thread later picks the text and prints it.
 */
#include "console/stop_notice.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "console/console.h"

namespace {

std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_stop_announced{false};

}  // namespace

void note_stop_signal(int signal_number) { g_stop_signal.store(signal_number); }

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
    // Zero is tested first, so a call before any signal does not use up the single announcement.
    if (signal_number == 0 || g_stop_announced.exchange(true)) return;
    const char* message = stop_message(signal_number);
    console_write(STDOUT_FILENO, message, std::strlen(message));
}
