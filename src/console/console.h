// Standard output and standard error that never hold the program up.
//
// A terminal that stops reading (Ctrl+S, a stalled ssh session, a paused
// tmux pane) or a pipe whose reader stops (`| less` left on a page) would
// make an ordinary write wait for ever. Every write to the two streams goes
// through a private non-blocking open of the same terminal or pipe, so the
// shared open file description (and with it the shell, the other programs
// on the terminal and the other stream under `2>&1`) keeps its blocking
// mode. A write waits at most a short while for room; what still does not
// fit is lost, and the stream counts as stalled, so that further writes wait
// no more until one goes through whole again. A reader that has gone away
// (EPIPE) loses the output; SIGPIPE is ignored, so it never ends the run.
#pragma once

#include <cstddef>

// Ignores SIGPIPE and puts stdout (line-buffered) and stderr (unbuffered) on
// the bounded writers. Called first thing in main.
void console_init();

// Writes to standard output (fd 1) or error (fd 2) through the bounded
// writer, bypassing stdio. Safe in a signal handler? No: use it from
// ordinary threads only.
void console_write(int fd, const char* data, std::size_t size);

// Longest a write waits for the stream to take more, in milliseconds.
inline constexpr int kConsoleWaitMs = 100;
