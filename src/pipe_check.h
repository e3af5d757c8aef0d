// The input path's kind: anything but a named pipe still runs, with a warning.
#pragma once

// True when the open descriptor is a named pipe (or a pipe).
bool is_named_pipe(int fd);

// Writes the warning to standard error when fd is not a named pipe: what it
// holds when the stream starts is thrown away as stale data.
void warn_unless_named_pipe(int fd, const char* path);
