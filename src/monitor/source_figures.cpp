#include "monitor/source_figures.h"

#include <cinttypes>
#include <cstdio>

namespace {

double frames_ms(double frames, const stream_state& state) {
    return state.settings.config != nullptr && state.settings.config->rate > 0 ? 1000.0 * frames / state.settings.config->rate : 0.0;
}

}  // namespace

int format_source_figures(char* out, size_t n, const stream_state& state) {
    char writer[48];
    if (state.source_offset_known)
        std::snprintf(writer, sizeof writer, "%+.1f ppm", state.source_offset_ppm);
    else
        std::snprintf(writer, sizeof writer, "measuring");
    if (!state.settings.adaptive)
        return std::snprintf(out, n, "Pipe-short: %" PRIu64 "  Writer: %s  Fill: %d frames (%.1f ms)",
                             state.pipe_short_events, writer, state.source_fill_frames,
                             frames_ms(state.source_fill_frames, state));
    return std::snprintf(out, n, "Pipe-short: %" PRIu64 "  Writer: %s  Fill: %d/%d frames (%.1f/%.1f ms)  Ratio: %+.1f ppm",
                         state.pipe_short_events, writer, state.source_fill_frames, state.source_target_frames,
                         frames_ms(state.source_fill_frames, state), frames_ms(state.source_target_frames, state),
                         state.source_ratio_ppm);
}

bool take_writer_ahead_notice(stream_state& state, char* out, size_t n) {
    if (!state.writer_ahead || state.writer_ahead_reported) return false;
    state.writer_ahead_reported = true;
    std::snprintf(out, n,
                  "The writer runs ahead of the device (the pipe stays full): it is not a live source on another "
                  "clock. Drop --adaptive for bit-exact playback.");
    return true;
}

bool format_off_boundary_notice(const stream_state& state, char* out, size_t n) {
    if (!state.started_off_frame_boundary) return false;
    std::snprintf(out, n,
                  "The writer was already writing before the start: its stale data ended %u byte(s) into a frame. "
                  "Those bytes open the first frame played, so the stream stays frame-aligned.",
                  state.input.partial_frame_bytes);
    return true;
}
