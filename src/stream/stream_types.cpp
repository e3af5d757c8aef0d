#include "stream/stream_types.h"

#include <cfloat>
#include <cstring>

std::atomic<bool> is_running{true};
std::atomic<bool> stop_requested{false};
std::atomic<bool> stop_hurried{false};

void clear_stream_state(stream_state& state) {
    // Every field is a plain value or a lock-free atomic, for which zero
    // bytes are the value zero.
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.input.fifo_fd = -1;
    state.input.data_left = kUnknownLength;
}

void clear_for_next_run(stream_state& state) {
    const run_settings settings = state.settings;
    const pipe_input input = state.input;
    const frame_source source = state.source;
    clear_stream_state(state);
    state.settings = settings;
    state.input = input;
    state.source = source;
    state.interval_min_ms = DBL_MAX;
}
