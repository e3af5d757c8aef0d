// The named pipe's path, looked at while the stream runs: a pipe removed
// and made again (a player's start-up script, a second `mkfifo` after an
// `rm`) leaves the program reading the old one while every new writer waits
// in open() on the new one for a reader that never comes. Once a second the
// path is compared with the pipe that is open; the change is said once, and
// a new pipe at the path is opened in place of the old one.
#pragma once

#include <cstdint>

#include "stream/stream_types.h"

struct pipe_watch {
    const char* path = nullptr;  // nullptr: not a named pipe (standard input, a file, the PipeWire node)
    bool low_latency = false;    // how the new pipe is sized, as the first one was
    int64_t next_look_ms = 0;
    bool said_gone = false;      // the path has no pipe: said once, until one is there again
    bool said_other = false;     // the path holds something that is not a pipe: said once
};

// Looks at the path when a second has passed since the last look (now_ms,
// the monotonic clock). Called on the thread that runs the handlers,
// between event passes; a new pipe replaces input.fifo_fd under the lock.
void watch_pipe_path(pipe_watch& watch, stream_state& state, int64_t now_ms);
