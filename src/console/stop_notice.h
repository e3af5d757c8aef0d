// The line that says why the program stops: which signal asked it to
// (Ctrl+C, kill, a closed terminal), written once, by a thread that may wait
// on the terminal, never from inside the signal handler.
#pragma once

// Notes the signal that stopped the run (the stop handler calls it for the
// first request only). Safe in a signal handler.
void note_stop_signal(int signal_number);

// The signal that stopped the run (0: none did).
int stop_signal();

// Writes the stop message for that signal, once per run, if a signal stopped it.
void announce_stop();

// The stop message for a signal: "\n\n\n\n\nCtrl+C detected, stopping...\n"
// for SIGINT, the signal's own name for the others.
const char* stop_message(int signal_number);
