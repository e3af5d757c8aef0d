// Stop requests: Ctrl+C (SIGINT), kill (SIGTERM) and a closed terminal
// (SIGHUP). The handler only takes the run flag, notes the signal and wakes
// the monitor; the stop message is written by a thread that may wait on the
// terminal, never from inside the handler on whatever thread it interrupted.
#pragma once

#include <atomic>

// Installs sigint_handler for the three signals.
void install_stop_handlers();

void sigint_handler(int signal_number);

// The signal that stopped the run (0: none did).
int stop_signal();

// Writes the stop message for that signal, once per run, if a signal stopped it.
void announce_stop();

// The stop message for a signal: "\n\n\n\n\nCtrl+C detected, stopping...\n"
// for SIGINT, the signal's own name for the others.
const char* stop_message(int signal_number);

// Wakes the monitor thread from its wait (safe in a signal handler).
void wake_monitor();

// Waits until woken or until the CLOCK_MONOTONIC time, in nanoseconds.
void wait_for_wake(long long until_ns);
