#include "stream_types.h"

#include <cstring>

#include "pipe_frames.h"

std::atomic<bool> is_running{true};
std::atomic<bool> stop_requested{false};

void clear_stream_state(stream_state& state) {
    std::memset(&state, 0, sizeof state);
    state.fifo_fd = -1;
    state.source = pipe_frame_source(state);
}
