/*
 * Compares the open descriptor with what the path names now and moves the stream over when a
 * different pipe stands there. A look that fails or finds no new pipe leaves the old descriptor in
 * use.
 */
#include "sources/pipe_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sources/pipe_capacity.h"
#include "sources/pipe_frames.h"

namespace {

constexpr int64_t kLookEveryMs = 1000;

// Inode numbers are unique only within one filesystem, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The new pipe in place of the old: what a writer of the old one left of a
// frame, and whatever else was under way, belongs to that writer's stream.
void take_new_pipe(pipe_watch& watch, stream_state& state, int fd) {
    size_pipe_for_profile(fd, *state.settings.profile, watch.low_latency, format_frame_bytes(state.input.raw_format));
    // Descriptor, capacity and parsing state change together, so a holder of the lock never joins
    // the old pipe's partial frame to the new one's bytes.
    pthread_mutex_lock(&state.lock);
    const int old = state.input.fifo_fd;
    state.input.fifo_fd = fd;
    state.input.capacity_bytes = pipe_capacity_bytes(fd);
    restart_input_stream(state.input);
    pthread_mutex_unlock(&state.lock);
    // Closed only once the state no longer refers to it.
    close(old);
    post_message(state.messages, 1, "\nThe pipe %s was made anew; reading the new one.\n", watch.path);
}

}  // namespace

void watch_pipe_path(pipe_watch& watch, stream_state& state, int64_t now_ms) {
    if (watch.path == nullptr || now_ms < watch.next_look_ms) return;
    // Set before the early returns, so failed looks are also spaced: one at 5000 puts the next at
    // 6000.
    watch.next_look_ms = now_ms + kLookEveryMs;
    struct stat open_pipe {}, at_path {};
    if (fstat(state.input.fifo_fd, &open_pipe) != 0) return;
    if (stat(watch.path, &at_path) != 0) {
        if (!watch.said_gone)
            post_message(state.messages, 2,
                         "\nThe pipe %s was removed; its writers still play, and a new pipe made there will be "
                         "read.\n",
                         watch.path);
        watch.said_gone = true;
        return;
    }
    watch.said_gone = false;
    if (same_file(open_pipe, at_path)) return;
    if (!S_ISFIFO(at_path.st_mode)) {
        if (!watch.said_other)
            post_message(state.messages, 2, "\n%s is no longer a named pipe; still reading the pipe that was there.\n",
                         watch.path);
        watch.said_other = true;
        return;
    }
    watch.said_other = false;
    const int fd = open_input_pipe(watch.path);
    // After a failed open the files still differ, so the next look tries again.
    if (fd >= 0) take_new_pipe(watch, state, fd);
}
