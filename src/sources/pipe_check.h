// The input path's kind: a named pipe (or a pipe, or a socket) is read as
// it comes, a regular file is played through; anything else (a character
// or block device, a directory) is refused before anything is opened.
#pragma once

#include <sys/stat.h>

enum class input_kind { stream, file, refused, unknown };

// What `path` is ("-": standard input), following links; unknown when it
// cannot be looked at (the open that follows says why).
input_kind classify_input(const char* path, struct stat* info = nullptr);

// For a refused input: the message naming it (shown_path) and what it is,
// on standard error, and true. False for anything that may be played.
bool refuse_unplayable_input(const char* path, const char* shown_path);

// Writes why the input path could not be opened to standard error: the
// system's reason as perror gives it ("Error opening FIFO pipe: ..."), then a
// line naming the path, with the command that creates a missing pipe.
void report_pipe_open_failure(const char* path, int error);
