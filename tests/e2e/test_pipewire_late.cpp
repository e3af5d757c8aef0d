// Players that are late on purpose, on a private headless PipeWire: in
// chosen cycles the player sleeps in its real-time callback for longer than
// the node waits for a cycle (four quanta and 20 ms: 41.3 ms at 256 frames),
// so the node gives the cycle up and starts the next without it. The late
// player then goes on with the next cycle while the node takes the late one,
// each port on its own: what reaches the device must still be whole frames
// of the player's stream, both channels of the same frame, in order, or
// silence; whatever is lost is lost as the player's whole buffers. A
// pw_stream player (interleaved, as pw-play and pulse clients) and a
// pw_filter player (a port per channel, as JACK clients). Skipped where
// PipeWire cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "run_checks.h"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kQuantum = 256;  // profile 2 at 48 kHz; nothing else in the graph asks for less

class PipeWireLatePlayer : public PipeWireSessionTest {};

// The program as the PipeWire output at `profile`, with the players the
// shell `command` starts; the run ends half a second after they are done.
e2e_result run_with_players(const std::string& command, int profile) {
    e2e_options options;
    options.args = {"-r", std::to_string(kRate), "-p", std::to_string(profile), "--pipewire", "--minimal-log"};
    options.timeout_ms = 90000;
    options.writer = pipe_writer::command;
    options.writer_command = command + " && sleep 0.5";
    options.stop_when_writer_done = true;
    return run_brindlecast(options);
}

// The run ended on its own, the players too, and the device was handed back.
void expect_ended_well(const e2e_result& r) {
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
}

// What the capture holds of a counter stream played by a late player, from
// its first whole frame on (a player with a port per channel is linked one
// port after the other): a problem for every frame that is not a whole frame
// of the stream (a channel silent beside audio, or the two channels from
// different frames), goes backwards, or follows a loss that is not a whole
// number of the player's buffers.
struct late_capture {
    int64_t audio_frames = 0;
    int64_t last_counter = 0;
    int64_t losses = 0;          // runs of the stream's frames missing
    int64_t silent_inside = 0;   // silent frames between its first and last frame
    std::vector<std::string> problems;
};

late_capture check_late_capture(const std::vector<wav_frame>& frames) {
    late_capture c;
    auto problem = [&](size_t at, const std::string& text) {
        if (c.problems.size() < 8) c.problems.push_back("frame at " + std::to_string(at) + ": " + text);
    };
    size_t first = 0;
    while (first < frames.size() && (frames[first].left == 0 || frames[first].right != counter_right(frames[first].left)))
        ++first;
    if (first < frames.size()) c.last_counter = frames[first].left - 1;
    int64_t silent_run = 0;
    for (size_t i = first; i < frames.size(); ++i) {
        const wav_frame& f = frames[i];
        if (f.left == 0 && f.right == 0) {
            ++silent_run;
            continue;
        }
        c.silent_inside += silent_run;
        silent_run = 0;
        const int64_t k = f.left;  // the runs stay below 2^24 frames
        if (f.left == 0 || f.right != counter_right(k)) {
            const bool other = f.right % 3 == 1 && f.left != 0;
            problem(i, "left carries frame " + std::to_string(k) + ", right " +
                           (f.right == 0 ? std::string("silence")
                            : other     ? "frame " + std::to_string((int64_t{f.right} - 1) / 3)
                                        : "no frame (" + std::to_string(f.right) + ")"));
            continue;
        }
        if (k <= c.last_counter) {
            problem(i, "frame " + std::to_string(k) + " after " + std::to_string(c.last_counter));
            continue;
        }
        const int64_t missing = k - c.last_counter - 1;
        if (missing > 0) {
            ++c.losses;
            if (missing % kQuantum != 0)
                problem(i, std::to_string(missing) + " frames missing before frame " + std::to_string(k) +
                               ", not whole buffers of " + std::to_string(kQuantum));
        }
        ++c.audio_frames;
        c.last_counter = k;
    }
    return c;
}

std::string describe(const late_capture& c) {
    std::string text = "audio frames " + std::to_string(c.audio_frames) + ", last " +
                       std::to_string(c.last_counter) + ", losses " + std::to_string(c.losses);
    for (const std::string& p : c.problems) text += "\n  " + p;
    return text;
}

// The number that ends right before `what` in `line` ("... 12 frames short"),
// -1 when `what` or the number is not there.
int64_t number_before(const std::string& line, const std::string& what) {
    const size_t at = line.find(what);
    if (at == std::string::npos || at == 0) return -1;
    size_t start = at;
    while (start > 0 && line[start - 1] == ' ') --start;
    const size_t end = start;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    return start == end ? -1 : std::stoll(line.substr(start, end - start));
}

// The silence the simulated device inserted itself (its FIFO ran dry: a late
// event thread), from its summary ("silence inserted N"); -1 when absent.
int64_t silence_the_device_inserted(const e2e_result& r) {
    const std::string line = r.sim_line("frames played:");
    const size_t at = line.find("silence inserted ");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + 17));
}

// A figure of the node's summary line ("PipeWire: N graph cycles, N frames
// short ..., N stalled cycles, ..."), -1 when absent.
int64_t summary_figure(const std::string& out, const std::string& what) {
    const size_t at = out.rfind("PipeWire: ");
    if (at == std::string::npos) return -1;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.find(" graph cycles, ") == std::string::npos ? -1 : number_before(line, " " + what);
}

// Every tenth cycle of the player is 60 ms late: about 90 cycles given up in
// each run, each followed by the player's next cycle racing the node's take.
TEST_F(PipeWireLatePlayer, CyclesGivenUpLeaveEveryFrameWholeOrSilent) {
    constexpr int64_t kFrames = kRate * 5;
    const std::string player = std::string(LATE_PLAYER_PROGRAM) + " --target brindlecast --frames " +
                               std::to_string(kFrames) + " --late-every 10 --late-ms 60";
    struct late_case {
        const char* name;
        std::string command;
    };
    const late_case cases[] = {
        {"a stream's interleaved buffer", player + " --ports stream"},
        {"a port per channel",
         "(" + player + " --ports filter) & "
         "until pw-link late_player:output_FL brindlecast:playback_FL 2>/dev/null; do sleep 0.1; done; "
         "pw-link late_player:output_FR brindlecast:playback_FR && wait $!"},
    };
    for (const late_case& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e_result r = run_with_players(c.command, 2);
        expect_ended_well(r);
        if (!r.exited) continue;
        EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
        // The fixture did what it is for: cycles were given up.
        const int64_t stalls = summary_figure(r.out, "stalled cycles");
        EXPECT_GT(stalls, 10) << describe(r);
        EXPECT_EQ(summary_figure(r.out, "frames dropped"), 0) << describe(r);

        ASSERT_TRUE(r.capture.ok) << describe(r);
        const late_capture played = check_late_capture(r.capture.frames);
        EXPECT_TRUE(played.problems.empty()) << describe(played);
        EXPECT_EQ(played.last_counter, kFrames) << describe(played);
        // Each cycle given up costs the player's late cycle and the two the
        // node discards after it, at most: most of the stream arrives.
        EXPECT_GE(played.audio_frames, kFrames - stalls * 4 * kQuantum) << describe(played);
        EXPECT_LE(played.losses, stalls) << describe(played);

        // The silence a cycle given up leaves is the node's ring running
        // short: counted, and said. None of it is the graph's silence for a
        // cycle PipeWire finished without the player, played as audio and
        // counted nowhere (the node triggering cycles into a graph still
        // stuck on the late player).
        const int64_t short_frames = summary_figure(r.out, "frames short");
        EXPECT_GT(short_frames, 0) << describe(r);
        const int64_t inserted = silence_the_device_inserted(r);
        ASSERT_GE(inserted, 0) << describe(r);
        EXPECT_LE(played.silent_inside, short_frames + inserted)
            << "silence at the device that the node did not count short\n" << describe(r);
        EXPECT_NE(r.out.find("PipeWire: the graph was "), std::string::npos) << describe(r);
    }
}

// A player that dies in the middle of a cycle (its process ends inside its
// real-time callback, before it hands the cycle's buffer on) leaves that
// cycle unfinished for good: PipeWire 0.3.65 takes its links out of the
// cycles to come, not out of the one under way. The node gives that cycle
// up as soon as the player's links go away, plays what PipeWire delivers
// for it and discards nothing after it, and counts no stalled cycle
// (nobody was late). The other player loses one cycle at most: PipeWire
// may hand it the next cycle before the unfinished one is mixed (as it
// would in front of a sound card's node, which starts its next cycle
// likewise), and the player's converter then overwrites the cycle it had
// finished. Waiting for the stall limit and discarding three cycles cost
// it 768 frames and a run of silence.
TEST_F(PipeWireLatePlayer, APlayerThatDiesInACycleCostsTheOtherPlayerOneCycleAtMost) {
    constexpr int64_t kFrames = kRate * 4;
    const std::string player = std::string(LATE_PLAYER_PROGRAM) + " --target brindlecast";
    const e2e_result r = run_with_players("(" + player + " --frames " + std::to_string(kFrames) + ") & sleep 1; " +
                                              player + " --frames " + std::to_string(kRate * 2) +
                                              " --silent 1 --die-at-cycle 100; wait $!",
                                          2);
    expect_ended_well(r);
    if (!r.exited) return;
    EXPECT_EQ(summary_figure(r.out, "frames dropped"), 0) << describe(r);
    EXPECT_EQ(summary_figure(r.out, "stalled cycles"), 0) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const late_capture played = check_late_capture(r.capture.frames);
    EXPECT_TRUE(played.problems.empty()) << describe(played);
    EXPECT_LE(played.losses, 1) << describe(played) << "\n" << describe(r);
    EXPECT_GE(played.audio_frames, kFrames - kQuantum) << describe(played) << "\n" << describe(r);
    EXPECT_EQ(played.last_counter, kFrames) << describe(played);
}

// The largest headroom the status lines showed ("Headroom: N ms"; it never
// shrinks, so the last), -1 when none showed it.
double headroom_shown_ms(const std::string& out) {
    double most = -1.0;
    for (size_t at = out.find("Headroom: "); at != std::string::npos; at = out.find("Headroom: ", at + 1))
        most = std::max(most, std::stod(out.substr(at + 10)));
    return most;
}

// A graph late by far more than 20 ms at a time (a machine-wide stall: a
// player held up 70 ms in its callback, at a quantum of 1024 frames, so
// the cycle is late but not given up): the node is short the first time
// and grows its headroom by what was missing, and from then on rides out
// the same lateness. Every frame short grew the headroom by as much, so
// the frames short never exceed the headroom the node ends with; a ring
// whose headroom stops growing short of the stalls is short at each one.
TEST_F(PipeWireLatePlayer, AGraphLateByMoreThanTwentyMillisecondsIsShortOnlyUntilTheHeadroomHasGrown) {
    constexpr int kLateMs = 70;
    constexpr int64_t kFrames = kRate * 10;
    // A late cycle every 40 (0.85 s): the ring is back at its set point before the next.
    const e2e_result r = run_with_players(std::string(LATE_PLAYER_PROGRAM) + " --target brindlecast --frames " +
                                              std::to_string(kFrames) + " --late-every 40 --late-ms " +
                                              std::to_string(kLateMs),
                                          4);
    expect_ended_well(r);
    if (!r.exited) return;
    EXPECT_EQ(summary_figure(r.out, "frames dropped"), 0) << describe(r);
    // Late, not lost: no cycle was given up (four quanta and 20 ms: 105 ms).
    EXPECT_EQ(summary_figure(r.out, "stalled cycles"), 0) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const late_capture played = check_late_capture(r.capture.frames);
    EXPECT_TRUE(played.problems.empty()) << describe(played);
    EXPECT_EQ(played.audio_frames, kFrames) << describe(played);

    const int64_t short_frames = summary_figure(r.out, "frames short");
    const double headroom_ms = headroom_shown_ms(r.out);
    RecordProperty("frames_short", std::to_string(short_frames));
    RecordProperty("headroom_ms", std::to_string(headroom_ms));
    // The stalls were longer than 20 ms of headroom would cover.
    EXPECT_GT(headroom_ms, 20.0) << describe(r);
    EXPECT_EQ(r.out.find("largest headroom already"), std::string::npos) << describe(r);
    EXPECT_GT(short_frames, 0) << describe(r);
    EXPECT_LE(static_cast<double>(short_frames), headroom_ms * kRate / 1000.0 + 3.0)
        << "short again after the headroom had grown\n" << describe(r);
}

}  // namespace
