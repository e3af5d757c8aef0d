// The source's figures as the dashboard and the run summary print them, and
// the two notices about the writer: the one that it runs ahead comes once,
// the one about a start off the frame boundary names the stale bytes.
#include <gtest/gtest.h>

#include <string>

#include "stream/rate_tables.h"
#include "monitor/source_figures.h"
#include "stream/stream_types.h"

namespace {

struct figures_case {
    const char* name;
    bool adaptive;
    uint64_t pipe_short;
    bool offset_known;
    double offset_ppm;
    int32_t fill, target;
    double ratio_ppm;
    const char* text;
    writer_activity activity = writer_activity::writing;
    int32_t capacity = 131072;  // a 128 KiB pipe, in bytes
};

std::string figures(const figures_case& c) {
    stream_state state{};
    state.settings.config = find_rate_config(48000);
    state.settings.adaptive = c.adaptive;
    state.pipe_short_events = c.pipe_short;
    state.source_offset_known = c.offset_known;
    state.source_offset_ppm = c.offset_ppm;
    state.source_fill_frames = c.fill;
    state.source_target_frames = c.target;
    state.source_ratio_ppm = c.ratio_ppm;
    state.writer_clock.activity = c.activity;
    state.input.capacity_bytes = c.capacity;
    char out[256];
    format_source_figures(out, sizeof out, state);
    return out;
}

TEST(SourceFigures, TextOfEachMode) {
    const figures_case cases[] = {
        {"plain, still measuring", false, 0, false, 0, 0, 0, 0, "Pipe-short: 0  Writer: measuring  Fill: 0 frames (0.0 ms)",
         writer_activity::none},
        {"plain, a slow writer", false, 12, true, -100.24, 130, 0, 0,
         "Pipe-short: 12  Writer: -100.2 ppm  Fill: 130 frames (2.7 ms)"},
        {"plain, a fast writer", false, 0, true, 299.96, 15000, 0, 0,
         "Pipe-short: 0  Writer: +300.0 ppm  Fill: 15000 frames (312.5 ms)"},
        // A writer that keeps the pipe full waits for the device: its clock
        // is the device's, whatever was measured before, so it is not shown.
        {"plain, the pipe kept full", false, 0, true, 299.96, 21800, 0, 0, "Pipe-short: 0  Fill: 21800 frames (454.2 ms)",
         writer_activity::held},
        {"plain, no pipe (a file)", false, 0, false, 0, 0, 0, 0, "Pipe-short: 0  Fill: 0 frames (0.0 ms)",
         writer_activity::none, 0},
        {"plain, stalled", false, 1, true, -100.24, 0, 0, 0, "Pipe-short: 1  Writer: stalled  Fill: 0 frames (0.0 ms)",
         writer_activity::stalled},
        {"adaptive", true, 0, true, -298.44, 3060, 3072, -301.2,
         "Pipe-short: 0  Writer: -298.4 ppm  Fill: 3060/3072 frames (63.8/64.0 ms)  Ratio: -301.2 ppm"},
        {"adaptive, measuring, ratio 0", true, 3, false, 0, 0, 1152, 0,
         "Pipe-short: 3  Writer: measuring  Fill: 0/1152 frames (0.0/24.0 ms)  Ratio: +0.0 ppm"},
        {"adaptive, the writer ended", true, 0, true, -298.44, 0, 3072, -301.2,
         "Pipe-short: 0  Writer: ended  Fill: 0/3072 frames (0.0/64.0 ms)  Ratio: -301.2 ppm", writer_activity::ended},
        {"adaptive, stalled", true, 0, true, -298.44, 400, 3072, -301.2,
         "Pipe-short: 0  Writer: stalled  Fill: 400/3072 frames (8.3/64.0 ms)  Ratio: -301.2 ppm", writer_activity::stalled},
    };
    for (const figures_case& c : cases) EXPECT_EQ(figures(c), c.text) << c.name;
}

// The PipeWire node's line: the graph's quantum and rate as the node last
// ran them, what it was short, the headroom it grew and its latency.
TEST(SourceFigures, TheGraphsFigures) {
    stream_state state{};
    state.settings.config = find_rate_config(48000);
    state.graph_quantum = 32;
    state.graph_rate = 48000;
    state.graph_short_frames = 112;
    state.graph_headroom_frames = 144;
    state.graph_latency_frames = 1272;
    char out[256];
    format_graph_figures(out, sizeof out, state);
    EXPECT_STREQ(out, "Graph: 32 frames at 48000 Hz  Short: 112 frames  Headroom: 3.0 ms  Latency: 26.5 ms");
}

TEST(SourceFigures, RunsAheadNoticeComesOnce) {
    stream_state state{};
    char out[512];
    EXPECT_FALSE(take_writer_ahead_notice(state, out, sizeof out));  // nothing to say yet
    state.writer_ahead = true;
    ASSERT_TRUE(take_writer_ahead_notice(state, out, sizeof out));
    EXPECT_NE(std::string(out).find("Drop --adaptive for bit-exact playback"), std::string::npos) << out;
    EXPECT_FALSE(take_writer_ahead_notice(state, out, sizeof out));
    EXPECT_FALSE(take_writer_ahead_notice(state, out, sizeof out));
}

// A writer beyond the correction's reach is said once, with its figure, and
// only once the loop is held at the limit: a blocky writer's rough first
// figure alone says nothing.
void arm_off_range(stream_state& state, bool adaptive, double offset_ppm, double ratio_ppm) {
    clear_stream_state(state);
    state.settings.config = find_rate_config(48000);
    state.settings.adaptive = adaptive;
    state.writer_clock.activity = writer_activity::writing;
    state.source_offset_known = true;
    state.source_offset_ppm = offset_ppm;
    state.source_ratio_ppm = ratio_ppm;
}

TEST(SourceFigures, WriterBeyondTheLimitIsSaidOnce) {
    stream_state state;
    char out[512];
    arm_off_range(state, true, -4987.6, -730.0);
    EXPECT_FALSE(take_writer_off_range_notice(state, out, sizeof out));
    state.source_ratio_ppm = -1000.0;
    ASSERT_TRUE(take_writer_off_range_notice(state, out, sizeof out));
    EXPECT_NE(std::string(out).find("-4988 ppm off the device's"), std::string::npos) << out;
    EXPECT_NE(std::string(out).find("run dry"), std::string::npos) << out;
    EXPECT_FALSE(take_writer_off_range_notice(state, out, sizeof out));
    // Within the limit, not writing, or not adaptive: nothing to say.
    for (const double ppm : {999.0, -999.0}) {
        arm_off_range(state, true, ppm, ppm > 0 ? 1000.0 : -1000.0);
        EXPECT_FALSE(take_writer_off_range_notice(state, out, sizeof out)) << ppm;
    }
    arm_off_range(state, true, -4987.6, -1000.0);
    state.writer_clock.activity = writer_activity::stalled;
    EXPECT_FALSE(take_writer_off_range_notice(state, out, sizeof out));
    arm_off_range(state, false, -4987.6, 0);
    EXPECT_FALSE(take_writer_off_range_notice(state, out, sizeof out));
    arm_off_range(state, true, 8012.0, 1000.0);
    ASSERT_TRUE(take_writer_off_range_notice(state, out, sizeof out));
    EXPECT_NE(std::string(out).find("+8012 ppm"), std::string::npos) << out;
    EXPECT_NE(std::string(out).find("fill up"), std::string::npos) << out;
}

TEST(SourceFigures, OffBoundaryNoticeNamesTheStaleBytes) {
    stream_state state{};
    char out[512];
    EXPECT_FALSE(format_off_boundary_notice(state, out, sizeof out));
    state.started_off_frame_boundary = true;
    state.input.partial_frame_bytes = 5;
    ASSERT_TRUE(format_off_boundary_notice(state, out, sizeof out));
    EXPECT_NE(std::string(out).find("ended 5 byte(s) into a frame"), std::string::npos) << out;
}

}  // namespace
