/*
 * Turns the stream state into text: a one-line summary for a pipe source, another for the PipeWire
 * graph, and three notices about the writer. The summaries and the off-boundary notice only read
 * the state, while the two take_ functions also set a flag in it, so a repeated call returns
 * false. A notice's buffer is written only when its function returns true.
 */
#include "monitor/source_figures.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// Gives 0.0 without a configuration or a positive rate, so the division never meets zero. 2400
// frames at 48000 Hz are 1000.0 * 2400 / 48000 = 50.0 ms.
double frames_ms(double frames, const stream_state& state) {
    return state.settings.config != nullptr && state.settings.config->rate > 0 ? 1000.0 * frames / state.settings.config->rate : 0.0;
}

// The writer's clock as the line shows it; empty where the mode cannot see
// it (a plain pipe the writer keeps full, or no pipe at all).
void format_writer(char* out, size_t n, const stream_state& state) {
    // Stalled and ended win over a measured offset, so an old figure is not shown for a writer
    // that gives nothing.
    switch (state.writer_clock.activity) {
    case writer_activity::stalled: std::snprintf(out, n, "stalled"); return;
    case writer_activity::ended: std::snprintf(out, n, "ended"); return;
    case writer_activity::held:
        if (!state.settings.adaptive) {
            out[0] = '\0';
            return;
        }
        break;
    case writer_activity::none:
        if (!state.settings.adaptive && state.input.capacity_bytes <= 0) {
            out[0] = '\0';
            return;
        }
        break;
    case writer_activity::writing: break;
    }
    if (state.source_offset_known)
        std::snprintf(out, n, "%+.1f ppm", state.source_offset_ppm);
    else
        std::snprintf(out, n, "measuring");
}

}  // namespace

int format_source_figures(char* out, size_t n, const stream_state& state) {
    char writer[48];
    format_writer(writer, sizeof writer, state);
    char writer_field[64] = "";
    // The separating spaces and the label belong to the field, so an empty writer text leaves
    // neither a gap nor a bare label in the line.
    if (writer[0] != '\0') std::snprintf(writer_field, sizeof writer_field, "  Writer: %s", writer);
    if (!state.settings.adaptive)
        return std::snprintf(out, n, "Pipe-short: %" PRIu64 "%s  Fill: %d frames (%.1f ms)", state.pipe_short_events,
                             writer_field, state.source_fill_frames, frames_ms(state.source_fill_frames, state));
    return std::snprintf(out, n, "Pipe-short: %" PRIu64 "%s  Fill: %d/%d frames (%.1f/%.1f ms)  Ratio: %+.1f ppm",
                         state.pipe_short_events, writer_field, state.source_fill_frames, state.source_target_frames,
                         frames_ms(state.source_fill_frames, state), frames_ms(state.source_target_frames, state),
                         state.source_ratio_ppm);
}

bool take_writer_off_range_notice(stream_state& state, char* out, size_t n) {
    if (!state.settings.adaptive || state.writer_off_range_reported || !state.source_offset_known ||
        state.writer_clock.activity != writer_activity::writing)
        return false;
    // Said once the loop is held at its limit and the fit agrees, so a
    // blocky writer's first rough figure is no false alarm.
    if (std::fabs(state.source_offset_ppm) <= kRatioLimitPpm || std::fabs(state.source_ratio_ppm) < kRatioLimitPpm) return false;
    // Set only after the tests above have passed, so an early call does not use up the notice.
    // With a limit of 1000 ppm, an offset of +1200 and a ratio of +990 returned false above; once
    // the ratio reaches +1000 the notice is given.
    state.writer_off_range_reported = true;
    std::snprintf(out, n,
                  "The writer's clock is %+.0f ppm off the device's, beyond the +/-%.0f ppm the conversion follows: "
                  "the pipe will %s. Is the writer on %d Hz?",
                  state.source_offset_ppm, kRatioLimitPpm, state.source_offset_ppm < 0 ? "run dry again and again" : "fill up",
                  state.settings.config != nullptr ? state.settings.config->rate : 0);
    return true;
}

int format_graph_figures(char* out, size_t n, const stream_state& state) {
    // The milliseconds use the configured stream rate, not the graph rate printed beside them.
    return std::snprintf(out, n,
                         "Graph: %u frames at %u Hz  Short: %" PRIu64 " frames  Headroom: %.1f ms  Latency: %.1f ms",
                         state.graph_quantum, state.graph_rate, state.graph_short_frames,
                         frames_ms(state.graph_headroom_frames, state), frames_ms(state.graph_latency_frames, state));
}

bool take_writer_ahead_notice(stream_state& state, char* out, size_t n) {
    // The mode is not tested here, though the text speaks of --adaptive: writer_ahead must be
    // raised only in that mode.
    if (!state.writer_ahead || state.writer_ahead_reported) return false;
    state.writer_ahead_reported = true;
    std::snprintf(out, n,
                  "The writer runs ahead of the device (the pipe stays full): it is not a live source on another "
                  "clock. Drop --adaptive for bit-exact playback.");
    return true;
}

bool format_off_boundary_notice(const stream_state& state, char* out, size_t n) {
    // Nothing is marked as given, so each call returns true while the flag stands; saying it once
    // is up to the caller.
    if (!state.started_off_frame_boundary) return false;
    std::snprintf(out, n,
                  "The writer was already writing before the start: its stale data ended %u byte(s) into a frame. "
                  "Those bytes open the first frame played, so the stream stays frame-aligned.",
                  state.input.partial_frame_bytes);
    return true;
}
