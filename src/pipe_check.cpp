/*
 * Tells pipes from other inputs by the open descriptor's type; the path serves only the message.
 */
#include "pipe_check.h"

#include <sys/stat.h>

#include <cstdio>

bool is_named_pipe(int fd) {
    struct stat info {};
    // A failed fstat counts as no pipe.
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

void warn_unless_named_pipe(int fd, const char* path) {
    if (is_named_pipe(fd)) return;
    std::fprintf(stderr,
                 "Warning: %s is not a named pipe; whatever it holds when playback starts is drained as "
                 "stale data and not played (create one with mkfifo).\n",
                 path);
}
