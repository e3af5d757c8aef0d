// Stop requests: Ctrl+C (SIGINT), kill (SIGTERM) and a closed terminal
// (SIGHUP). The handler only takes the run flag, notes the signal and wakes
// the monitor; the stop message is written by a thread that may wait on the
// terminal, never from inside the handler on whatever thread it interrupted.
#pragma once

// The first request stops the run after what is in progress; a second one
// while it stops makes the shutdown wait for nothing (stop_hurried).
// Installs sigint_handler for the three signals.
void install_stop_handlers();

void sigint_handler(int signal_number);
