#include "main/streaming_run.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "console/monitor_wake.h"
#include "monitor/health_monitor.h"
#include "monitor/source_figures.h"
#include "os/realtime.h"
#include "os/monotonic_clock.h"
#include "sources/format_guess.h"
#include "sources/pipe_capacity.h"
#include "sources/pipe_frames.h"
#include "sources/pipe_watch.h"
#include "stream/transfers.h"

namespace {

constexpr int kDrainBlockBytes = 4096;

// The adaptive source asks for a larger pipe when the writer's blocks and
// the fill held need one. Resized here, between event passes, never in a
// handler (the kernel allocates the pipe's pages); a refusal (beyond
// /proc/sys/fs/pipe-max-size for an unprivileged program) is said once, and
// the largest size allowed is taken instead.
void grow_pipe_as_wanted(stream_state& state) {
    pthread_mutex_lock(&state.lock);
    const long wanted = state.pipe_wanted_bytes;
    const long capacity = state.input.capacity_bytes;
    const bool refused_before = state.pipe_growth_refused;
    pthread_mutex_unlock(&state.lock);
    if (!state.settings.adaptive || refused_before || capacity <= 0 || wanted <= capacity) return;
    int got = fcntl(state.input.fifo_fd, F_SETPIPE_SZ, static_cast<int>(std::min<long>(wanted, INT32_MAX)));
    long most = 0;
    if (got < 0) {
        most = system_pipe_max_bytes();
        if (most > capacity) got = fcntl(state.input.fifo_fd, F_SETPIPE_SZ, static_cast<int>(most));
    }
    pthread_mutex_lock(&state.lock);
    if (got > 0) state.input.capacity_bytes = got;
    state.pipe_growth_refused = most != 0;
    pthread_mutex_unlock(&state.lock);
    if (most != 0)
        post_message(state.messages, 1,
                     "\nThe pipe could not be grown to %ld KiB for the writer's blocks and the fill held "
                     "(the system allows %ld KiB: /proc/sys/fs/pipe-max-size); it holds %ld KiB, and the writer's "
                     "largest blocks may run it dry.\n",
                     (wanted + 1023) / 1024, most / 1024, static_cast<long>(got > 0 ? got : capacity) / 1024);
}

}  // namespace

void drain_stale_input(stream_state& state) {
    // Standard input's writer is the program's own (`sox ... | brindlecast
    // --pipe -`), and a file is the audio itself: nothing in them is stale.
    if (state.settings.reads_stdin || state.input.file != nullptr || state.input.fifo_fd < 0) return;
    post_message(state.messages, 1, "Draining stale data from FIFO pipe to ensure stream alignment...\n");
    unsigned char scratch[kDrainBlockBytes];
    discard_stale_frames(state, scratch, kDrainBlockBytes);
    char notice[kMessageBytes];
    pthread_mutex_lock(&state.lock);
    state.started_off_frame_boundary = state.input.partial_frame_bytes > 0;
    const bool off_boundary = format_off_boundary_notice(state, notice, sizeof notice);
    pthread_mutex_unlock(&state.lock);
    if (off_boundary) post_message(state.messages, 1, "%s\n", notice);
}

void run_stream(stream_state& state, pipe_watch* watch) {
    // The transfers are in flight: from here on this thread writes nothing
    // itself. Its lines go through the monitor's queue, in order with the
    // handlers' messages, and the monitor reserves the dashboard after them.
    char notice[kMessageBytes];
    // What standard input's writer has written already starts its stream: a
    // WAV header among it is checked before playback is said to start.
    if (state.settings.reads_stdin && state.input.fifo_fd >= 0 && state.settings.source_from_pipe) {
        take_waiting_stream_head(state);
        if (state.bookkeeping.stream_failed) return;
    }
    post_message(state.messages, 1, "\n--- Playback active. Press Ctrl+C to stop. ---\n");
    state.display_ready.store(true);
    wake_monitor();
    while (is_running.load()) {
        pass_events();
        if (watch != nullptr) watch_pipe_path(*watch, state, monotonic_ms());
        if (take_format_notice(state.input, notice, sizeof notice)) post_message(state.messages, 1, "\n%s\n", notice);
        pthread_mutex_lock(&state.lock);
        const bool ahead = take_writer_ahead_notice(state, notice, sizeof notice);
        if (ahead) post_message(state.messages, 1, "\n%s\n", notice);
        const bool off_range = take_writer_off_range_notice(state, notice, sizeof notice);
        pthread_mutex_unlock(&state.lock);
        if (off_range) post_message(state.messages, 1, "\n%s\n", notice);
        grow_pipe_as_wanted(state);
    }
}

void print_run_summary(const stream_state& state) {
    if (state.settings.source_from_pipe) {
        char figures[256];
        format_source_figures(figures, sizeof figures, state);
        std::printf("Source: %s\n", figures);
    }
    const double seconds = static_cast<double>(state.frames_played) / state.settings.config->rate;
    std::printf("Run summary: %.1f s of audio played (%" PRIu64 " frames), %" PRIu64 " packets lost (%" PRIu64
                " frames), %" PRIu64 " underruns, %" PRIu64 " overruns, %" PRIu64 " sync losses\n",
                seconds, state.frames_played, state.lost_packets, state.lost_frames, state.underruns, state.overruns,
                state.sync_losses);
}
