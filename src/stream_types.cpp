#include "stream_types.h"

#include <cstring>

#include "pipe_frames.h"

std::atomic<bool> is_running{true};
std::atomic<bool> stop_requested{false};

void clear_stream_state(stream_state& state) {
    // Every field is a plain value or a lock-free atomic, for which zero
    // bytes are the value zero.
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.fifo_fd = -1;
    state.source = pipe_frame_source(state);
}
