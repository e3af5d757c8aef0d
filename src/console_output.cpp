#include "console_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int g_stdout_flags = -1;  // the mode before it was changed, -1: unchanged

// The descriptor may be shared with the process that started this one (a
// shell pipeline). Its blocking mode is restored only when nothing is left
// in the buffer: a blocking flush at exit into a full pipe would hang.
void restore_stdout_mode() {
    if (g_stdout_flags < 0) return;
    if (std::fflush(stdout) == 0) fcntl(STDOUT_FILENO, F_SETFL, g_stdout_flags);
}

}  // namespace

void keep_stdout_from_blocking() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return;
    g_stdout_flags = flags;
    std::atexit(restore_stdout_mode);
}
