#include "pipe_frames.h"

#include <cstring>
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

int read_pipe_frames(stream_state& state, uint8_t* dest, int frames_wanted) {
    if (frames_wanted <= 0) return 0;
    const uint32_t held = state.partial_frame_bytes;
    std::memcpy(dest, state.partial_frame, held);
    const size_t wanted = static_cast<size_t>(frames_wanted) * kPipeFrameBytes - held;
    const ssize_t got = read(state.fifo_fd, dest + held, wanted);
    // Empty pipe, no writer or a read error: the held bytes stay held.
    if (got <= 0) return 0;
    return keep_incomplete_tail(state, dest, held + static_cast<uint32_t>(got));
}

int pipe_frames_waiting(const stream_state& state) {
    int bytes = 0;
    if (ioctl(state.fifo_fd, FIONREAD, &bytes) != 0 || bytes < 0) bytes = 0;
    return static_cast<int>((static_cast<uint32_t>(bytes) + state.partial_frame_bytes) / kPipeFrameBytes);
}

frame_source pipe_frame_source(stream_state& state) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        stream_state& s = *static_cast<stream_state*>(context);
        const int whole = read_pipe_frames(s, dest, frames);
        s.source_taken_frames = whole;
        s.source_fill_frames = pipe_frames_waiting(s);
        return whole;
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
        if (got <= 0) return;
        budget -= static_cast<size_t>(got);
        keep_incomplete_tail(state, scratch, held + static_cast<uint32_t>(got));
    }
}
