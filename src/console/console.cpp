#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "console/terminal_size.h"
#include "os/monotonic_clock.h"

namespace {

enum class writer_kind { plain, private_nonblocking, socket, wait_then_write };

struct bounded_writer {
    int fd = -1;  // where the bytes go: the private description, or the stream's own
    writer_kind kind = writer_kind::plain;
    std::atomic<bool> stalled{false};
};

bounded_writer g_writers[3];  // indexed by 1 (stdout) and 2 (stderr)

// A terminal or a pipe gets a description of its own, opened anew through
// /proc, in non-blocking mode. A pipe whose reader is gone cannot be opened
// that way (ENXIO); the stream's own descriptor is kept, with a wait for
// room before each write. Files never block and are written as they are.
void set_up_writer(int fd) {
    bounded_writer& writer = g_writers[fd];
    writer.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        writer.kind = writer_kind::socket;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        writer.kind = writer_kind::wait_then_write;
        return;
    }
    writer.fd = own;
    writer.kind = writer_kind::private_nonblocking;
}

ssize_t write_some(const bounded_writer& writer, const char* data, size_t size) {
    if (writer.kind == writer_kind::socket) return send(writer.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A descriptor that may block is written only once it reports room, and
    // a pipe-buffer's worth at a time, which a pipe with room takes at once.
    if (writer.kind == writer_kind::wait_then_write && size > PIPE_BUF) size = PIPE_BUF;
    return write(writer.fd, data, size);
}

// Waits until the stream takes more or the deadline passes; false then.
bool wait_for_room(const bounded_writer& writer, int64_t deadline_ms) {
    for (;;) {
        const int64_t left = deadline_ms - monotonic_ms();
        struct pollfd pfd = {writer.fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) return (pfd.revents & (POLLERR | POLLNVAL)) == 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

ssize_t cookie_write(void* cookie, const char* data, size_t size) {
    console_write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), data, size);
    return static_cast<ssize_t>(size);  // what could not be written is lost, never retried
}

FILE* bounded_stream(int fd, int buffering) {
    cookie_io_functions_t functions = {};
    functions.write = cookie_write;
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", functions);
    if (stream != nullptr) setvbuf(stream, nullptr, buffering, BUFSIZ);
    return stream;
}

}  // namespace

void console_init() {
    signal(SIGPIPE, SIG_IGN);
    watch_terminal_size();
    for (int fd = 1; fd <= 2; ++fd) set_up_writer(fd);
    std::fflush(stdout);
    if (FILE* out = bounded_stream(1, _IOLBF)) stdout = out;
    if (FILE* err = bounded_stream(2, _IONBF)) stderr = err;
}

void console_write(int fd, const char* data, std::size_t size) {
    if (fd < 1 || fd > 2) return;
    bounded_writer& writer = g_writers[fd];
    if (writer.fd < 0) writer.fd = fd;  // before console_init: the stream itself
    const int64_t deadline = monotonic_ms() + (writer.stalled.load() ? 0 : kConsoleWaitMs);
    while (size > 0) {
        if (writer.kind == writer_kind::wait_then_write && !wait_for_room(writer, deadline)) break;
        const ssize_t done = write_some(writer, data, size);
        if (done > 0) {
            data += done;
            size -= static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(writer, deadline)) continue;
        break;  // gone, broken or still full at the deadline: the rest is lost
    }
    writer.stalled.store(size > 0);
}
