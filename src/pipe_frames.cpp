#include "pipe_frames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

// After bytes_in_dest bytes of the writer's stream have been laid down at
// dest (held bytes first), keeps the trailing incomplete frame for next time
// and returns the number of whole frames.
int keep_incomplete_tail(stream_state& state, const uint8_t* dest, uint32_t bytes_in_dest) {
    const uint32_t whole = bytes_in_dest / kPipeFrameBytes;
    const uint32_t tail = bytes_in_dest % kPipeFrameBytes;
    std::memcpy(state.partial_frame, dest + whole * kPipeFrameBytes, tail);
    state.partial_frame_bytes = tail;
    return static_cast<int>(whole);
}

}  // namespace

int open_input_pipe(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return open(path, O_RDONLY | O_NONBLOCK);
}

int read_pipe_frames(stream_state& state, uint8_t* dest, int frames_wanted) {
    if (frames_wanted <= 0) return 0;
    const uint32_t held = state.partial_frame_bytes;
    std::memcpy(dest, state.partial_frame, held);
    const size_t wanted = static_cast<size_t>(frames_wanted) * kPipeFrameBytes - held;
    const ssize_t got = read(state.fifo_fd, dest + held, wanted);
    // End of file: every writer has gone, so the bytes held from the last
    // one are a truncated frame. A new writer starts a stream of its own, on
    // a frame boundary; they must not become the start of its first frame.
    if (got == 0) state.partial_frame_bytes = 0;
    // Empty pipe (a writer pausing mid-frame keeps its bytes) or a read error.
    if (got <= 0) return 0;
    return keep_incomplete_tail(state, dest, held + static_cast<uint32_t>(got));
}

frame_source pipe_frame_source(stream_state& state) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        return read_pipe_frames(*static_cast<stream_state*>(context), dest, frames);
    };
    return frame_source{read, &state};
}

void discard_stale_frames(stream_state& state, uint8_t* scratch, int scratch_bytes) {
    const uint32_t room = static_cast<uint32_t>(scratch_bytes);
    if (scratch_bytes <= 0 || room <= state.partial_frame_bytes) return;
    // Stale is what already waits in the pipe now. A writer that goes on
    // writing meanwhile (one that started before us, or one faster than real
    // time) is not stale: without this bound its whole stream could drain
    // away here. Where the count is not known (not a pipe), read until dry.
    int waiting = 0;
    const bool bounded = ioctl(state.fifo_fd, FIONREAD, &waiting) == 0;
    size_t budget = bounded ? static_cast<size_t>(waiting > 0 ? waiting : 0) : SIZE_MAX;
    // A source that never runs dry (/dev/zero, a writer always ahead) would
    // keep an unbounded drain going for ever: a stop request ends it.
    while (budget > 0 && is_running.load()) {
        const uint32_t held = state.partial_frame_bytes;
        std::memcpy(scratch, state.partial_frame, held);
        const size_t want = std::min<size_t>(room - held, budget);
        const ssize_t got = read(state.fifo_fd, scratch + held, want);
        if (got == 0) state.partial_frame_bytes = 0;  // the writer has gone: a truncated frame
        if (got <= 0) return;
        budget -= static_cast<size_t>(got);
        keep_incomplete_tail(state, scratch, held + static_cast<uint32_t>(got));
    }
}
