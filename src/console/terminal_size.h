// Whether standard output is a terminal, and how wide it is: read once and
// again after every SIGWINCH (a window resized), so that the monitor redraws
// lines that fit.
#pragma once

// How the monitor's output is laid out: as standard output is found, or
// forced (tests).
enum class console_kind { from_stdout, terminal, plain };

// Installs the SIGWINCH handler (it only marks the width as stale) and reads
// what standard output is. Called once, by console_init.
void watch_terminal_size();

// True when standard output is a terminal.
bool stdout_is_terminal();

// Standard output's width in columns, re-read after a SIGWINCH; 0 when it
// is not known (not a terminal, or the terminal does not say).
int terminal_columns();
