// The input path's kind: anything but a named pipe still runs, with a warning.
#pragma once

// True when the open descriptor is a named pipe (or a pipe).
bool is_named_pipe(int fd);

// Writes the warning to standard error when fd is not a named pipe: what it
// holds when the stream starts is thrown away as stale data.
void warn_unless_named_pipe(int fd, const char* path);

// Writes why the input path could not be opened to standard error: the
// system's reason as perror gives it ("Error opening FIFO pipe: ..."), then a
// line naming the path, with the command that creates a missing pipe.
void report_pipe_open_failure(const char* path, int error);
