// The interface as a PipeWire output (--pipewire), on a private headless
// PipeWire and WirePlumber: pw-play's samples reach the simulated device's
// converter exactly and in order whether the player starts before or after
// the program, two players are mixed, and an unplug removes the node and
// hands the device back (and with --wait the program waits for it again).
// Skipped where PipeWire cannot start here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "run_checks.h"

namespace {

constexpr int kRate = 48000;
const char kNode[] = "brindlecast";
// How much of a player's start the port linked last may miss.
constexpr int64_t kJoinSlackFrames = 4800;

class PipeWireOutput : public PipeWireSessionTest {};

e2e_options pipewire_run(int profile = 2) {
    e2e_options options;
    options.args = {"-r", std::to_string(kRate), "-p", std::to_string(profile), "--pipewire", "--minimal-log"};
    options.timeout_ms = 45000;
    return options;
}

// What every run that played audio through the node says and leaves: the
// node announced, nothing on standard error (no PipeWire complaint, no
// sanitizer report), the device handed back whole, nothing freed in flight,
// nothing the graph delivered dropped.
void expect_node_run(const e2e_result& r) {
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_NE(r.out.find("PipeWire: node brindlecast (\"TASCAM US-144MKII\"), 48000 Hz"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.out.find(" 0 frames dropped"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

// Every frame of a counter file of `frames` frames, whole, once and in order.
// Silence may lie between them where the machine ran late (a player that
// missed a cycle plays nothing in it); nothing may be lost or altered.
void expect_whole_file(const e2e_result& r, int64_t frames) {
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, frames) << describe(check);
    EXPECT_EQ(check.last_counter, frames) << describe(check);
}

// A player started once the node stands reaches the device bit-exact:
// with the interface there from the start, and with one plugged in only
// after the program started (--wait: it waits, then makes the node).
struct player_after_case {
    const char* name;
    bool wait;             // --wait
    const char* scenario;  // the simulated device's
};

class PlayerAfterTheNode : public PipeWireOutput, public testing::WithParamInterface<player_after_case> {};

TEST_P(PlayerAfterTheNode, APlayerStartedAfterTheNodeReachesTheDeviceBitExact) {
    const player_after_case& c = GetParam();
    constexpr int64_t kFrames = kRate * 2;
    const std::string file = path(std::string(c.name) + ".wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames));
    e2e_options options = pipewire_run();
    if (c.wait) options.args.push_back("--wait");
    options.scenario = c.scenario;
    options.writer = pipe_writer::command;
    // The tail: long enough for the last frames to leave the ring and the
    // queued transfers before the stop.
    options.writer_command = "pw-play --target brindlecast " + file + " && sleep 0.5";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    if (c.wait) {
        EXPECT_LT(r.out.find("Waiting for the interface to be plugged in"), r.out.find("PipeWire: node"))
            << describe(r);
    }
    expect_node_run(r);
    expect_whole_file(r, kFrames);
    EXPECT_FALSE(wait_for_pipewire_node(kNode, true, 0)) << "the node outlived the program";
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, PlayerAfterTheNode,
    testing::Values(player_after_case{"present", false, ""},
                    player_after_case{"plugged_in_later", true, "present_after_ms=1500"}),
    [](const testing::TestParamInfo<player_after_case>& info) { return std::string(info.param.name); });

// --low-latency at every profile: the node reports the latency of the
// profile's transfers (7.5 ms at Lowest, under the 10 ms a sound card's
// driver gives there), the device's play-out has no gap (no missing
// packet, no underflow) and pw-play's file arrives whole and in order
// (silence may lie between frames where the graph ran late), but for
// packets a late event thread missed, which the program reported and
// widened its queue for (a loaded machine).
struct low_latency_case {
    int profile;
    const char* latency;  // what the node reports
};

class LowLatencyNode : public PipeWireOutput, public testing::WithParamInterface<low_latency_case> {};

TEST_P(LowLatencyNode, ReachesTheDeviceBitExactWithTheLatencyReported) {
    const low_latency_case& c = GetParam();
    constexpr int64_t kFrames = kRate;
    const std::string file = path("low-latency.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames));
    e2e_options options = pipewire_run(c.profile);
    options.args.push_back("--low-latency");
    options.writer = pipe_writer::command;
    options.writer_command = "pw-play --target brindlecast " + file + " && sleep 0.5";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    expect_node_run(r);
    EXPECT_NE(r.out.find(std::string(c.latency) + "\n"), std::string::npos) << describe(r);
    const std::string problem = stream_whole_but_for_reported_losses(r, kFrames, true);
    if (!excused_as_the_machine_late(r, problem)) {
        EXPECT_EQ(problem, "") << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, LowLatencyNode,
                         testing::Values(low_latency_case{0, "latency 7.5 ms"}, low_latency_case{1, "latency 10.8 ms"},
                                         low_latency_case{2, "latency 15.7 ms"}, low_latency_case{3, "latency 25.2 ms"},
                                         low_latency_case{4, "latency 44.2 ms"}),
                         [](const testing::TestParamInfo<low_latency_case>& info) {
                             return "profile" + std::to_string(info.param.profile);
                         });

// A player that was already playing (to the session's other output, its
// target not there yet) is moved to the node once it appears: from the
// frame it had reached, the rest of its file reaches the device whole.
TEST_F(PipeWireOutput, APlayerStartedBeforeTheProgramIsMovedToTheNodeAndPlaysOnWhole) {
    constexpr int64_t kFrames = kRate * 3;
    const std::string file = path("before.wav"), done = path("before.done");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames));
    std::filesystem::remove(done);
    const pid_t player = start_player(
        {"sh", "-c", "pw-play --target brindlecast " + file + "; echo $? > " + done}, path("before.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // playing elsewhere by now
    e2e_options options = pipewire_run();
    options.writer = pipe_writer::command;
    options.writer_command = "while [ ! -s " + done + " ]; do sleep 0.05; done; sleep 0.5; exit $(cat " + done + ")";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    wait_player(player, 5000);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << "pw-play failed\n" << describe(r);
    expect_node_run(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const int64_t first = first_counter_played(r.capture.frames);
    ASSERT_GT(first, 0) << "nothing reached the device";
    const counter_check check = check_counter_capture(r.capture.frames, first);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.last_counter, kFrames) << describe(check);
    EXPECT_EQ(check.audio_frames, kFrames - first + 1) << describe(check);
}

// What the device played of two players at once: one the counter stream,
// the other a ramp (frame j is kRampBase + j on both channels). Each channel
// of each frame is the counter's sample, the ramp's, or their sum, so
// which frame of each player it carries is known. Per channel: the ramp's
// frames that arrived, the first and the last, and the frames of it
// missing between them or out of order (a cycle of it lost or repeated).
struct mix_capture {
    int64_t counter_frames = 0;  // the counter's frames, whole and in order
    int64_t next_counter = 1;
    int64_t counter_lost = 0;       // frames the counter skipped, in
    int64_t counter_losses = 0;     // this many runs,
    int64_t counter_lost_at = -1;   // the last at this capture index
    int64_t mixed = 0;           // of them, with the ramp on both channels
    int64_t other = 0;           // frames neither player's nor their sum
    int64_t apart = 0;           // frames whose two channels carry different ramp frames
    std::string other_at;        // the first few of those
    int64_t ramp[2] = {0, 0};
    int64_t first[2] = {-1, -1}, last[2] = {-1, -1};  // ramp frames (j)
    int64_t breaks[2] = {0, 0};
    std::string breaks_at;
};

constexpr uint32_t kRampBase = 0x100000;

mix_capture check_mix_capture(const std::vector<wav_frame>& frames, int64_t ramp_frames) {
    mix_capture m;
    auto note = [&](std::string& where, const std::string& text) {
        if (where.size() < 300) where += text;
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        const wav_frame& f = frames[i];
        if (f.left == 0 && f.right == 0) continue;  // the graph was late: neither played
        const uint32_t sample[2] = {f.left, f.right};
        // The counter's next frame, or silence (it has ended, or not begun).
        int64_t j[2] = {-1, -1};
        bool with_counter = true;
        for (const bool counter_here : {true, false}) {
            bool fits = true;
            for (int c = 0; c < 2; ++c) {
                const int64_t k = m.next_counter;
                const uint32_t counter = counter_here ? (c == 0 ? counter_left(k) : counter_right(k)) : 0;
                const uint32_t rest = (sample[c] - counter) & 0xffffffu;
                if (rest == 0) {
                    j[c] = -1;
                } else if (rest >= kRampBase && rest < kRampBase + ramp_frames) {
                    j[c] = rest - kRampBase;
                } else {
                    fits = false;
                }
            }
            if (fits) {
                with_counter = counter_here;
                break;
            }
            if (!counter_here) with_counter = false, j[0] = j[1] = -2;
        }
        // The counter alone, further on: a run of it lost (where no ramp plays).
        if (j[0] == -2 && f.left > m.next_counter && f.right == counter_right(f.left)) {
            m.counter_lost += f.left - m.next_counter;
            ++m.counter_losses;
            m.counter_lost_at = static_cast<int64_t>(i);
            m.next_counter = f.left + 1;
            ++m.counter_frames;
            continue;
        }
        if (j[0] == -2) {
            if (++m.other <= 4)
                note(m.other_at, " at " + std::to_string(i) + ": " + std::to_string(f.left) + "/" +
                                     std::to_string(f.right) + " (counter " + std::to_string(m.next_counter) +
                                     ");");
            continue;
        }
        if (with_counter) {
            ++m.counter_frames;
            ++m.next_counter;
            if (j[0] >= 0 && j[1] >= 0) ++m.mixed;
        }
        if (j[0] >= 0 && j[1] >= 0 && j[0] != j[1] && ++m.apart <= 4)
            note(m.other_at, " at " + std::to_string(i) + ": ramp frames " + std::to_string(j[0]) + "/" +
                                 std::to_string(j[1]) + ";");
        for (int c = 0; c < 2; ++c) {
            if (j[c] < 0) continue;
            if (m.last[c] >= 0 && j[c] != m.last[c] + 1) {
                ++m.breaks[c];
                note(m.breaks_at, std::string(c == 0 ? " left" : " right") + " at " + std::to_string(i) + ": " +
                                      std::to_string(j[c]) + " after " + std::to_string(m.last[c]) + ";");
            }
            ++m.ramp[c];
            if (m.first[c] < 0) m.first[c] = j[c];
            m.last[c] = j[c];
        }
    }
    return m;
}

std::string describe(const mix_capture& m) {
    std::string text = "counter frames " + std::to_string(m.counter_frames) + " (lost " +
                       std::to_string(m.counter_lost) + " in " + std::to_string(m.counter_losses) + ", the last at " +
                       std::to_string(m.counter_lost_at) + "), mixed " + std::to_string(m.mixed) +
                       ", other " + std::to_string(m.other) + ", channels apart " + std::to_string(m.apart) +
                       m.other_at;
    for (int c = 0; c < 2; ++c)
        text += std::string(c == 0 ? "\n  left" : "\n  right") + ": " + std::to_string(m.ramp[c]) +
                " ramp frames, " + std::to_string(m.first[c]) + " to " + std::to_string(m.last[c]) + ", " +
                std::to_string(m.breaks[c]) + " breaks";
    return text + (m.breaks_at.empty() ? "" : "\n  breaks:" + m.breaks_at);
}

// Two players at once: one plays the counter stream, the other a ramp on
// both channels. PipeWire sums them (exactly, at these levels), so each
// channel of each frame the device played is the counter's, the ramp's or
// the two added: every counter frame arrives, in order, and so does every
// frame of the ramp on each channel, both channels of a frame from the same
// frame of each player. PipeWire starts a player in the graph and links its
// ports each on its own; a port linked after the player's first cycle
// misses what the player sent before: the ramp's first cycles may be
// missing (on one channel or both), never a frame after them. A player
// that leaves in the middle of a cycle leaves it unfinished (PipeWire
// 0.3.65 never finishes it): the node gives it up and plays what the
// other player sent for it, so the counter loses nothing there either.
TEST_F(PipeWireOutput, TwoPlayersAtOnceAreMixedAndBothReachTheDevice) {
    constexpr int64_t kFrames = kRate * 2;
    constexpr int64_t kRampFrames = kRate / 2;
    const std::string counter = path("mix-a.wav"), ramp = path("mix-b.wav");
    ASSERT_TRUE(write_counter_wav(counter, kRate, 1, kFrames));
    ASSERT_TRUE(write_ramp_wav(ramp, kRate, kRampBase, kRampFrames));
    e2e_options options = pipewire_run();
    options.writer = pipe_writer::command;
    options.writer_command = "pw-play --target brindlecast " + counter + " & sleep 0.5; pw-play --target brindlecast " +
                             ramp + "; b=$?; wait $! ; a=$?; sleep 0.5; [ $a -eq 0 ] && [ $b -eq 0 ]";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    expect_node_run(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);

    const mix_capture m = check_mix_capture(r.capture.frames, kRampFrames);
    const std::string what = describe(m) + "\n" + describe(r);
    RecordProperty("mix", describe(m));
    // A player the machine held up past the stall limit as it joined (a
    // stalled cycle, given up): PipeWire then hands on that player's ports
    // each on its own, out of step (its two channels were seen 1536 frames
    // apart for the rest of its file, the other player's channels whole), and
    // no node can put them back. What holds then is that the loss was
    // counted and said.
    const std::string summary = r.out.substr(r.out.rfind("PipeWire: "));
    if (summary.find(" 0 stalled cycles") == std::string::npos) {
        EXPECT_EQ(summary.find(" 0 frames short"), std::string::npos) << what;
        EXPECT_NE(r.out.find("PipeWire: the graph was "), std::string::npos) << what;
        return;
    }
    EXPECT_EQ(m.other, 0) << "frames that are neither player nor their sum\n" << what;
    EXPECT_EQ(m.apart, 0) << "a frame of one player's beside another of its\n" << what;
    // The ramp player leaving in the middle of a cycle may cost the counter
    // that one cycle (PipeWire hands the counter player its next cycle
    // before the unfinished one is mixed), and nothing else.
    EXPECT_EQ(m.counter_frames + m.counter_lost, kFrames) << "the counter player's frames, in order\n" << what;
    EXPECT_LE(m.counter_losses, 1) << what;
    EXPECT_LE(m.counter_lost, 256) << what;
    EXPECT_GT(m.mixed, kRampFrames / 2) << "the two were not playing at once\n" << what;
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(m.breaks[c], 0) << "the ramp lost or repeated frames after its start\n" << what;
        EXPECT_EQ(m.last[c], kRampFrames - 1) << "the ramp's end is missing\n" << what;
        EXPECT_EQ(m.ramp[c], kRampFrames - m.first[c]) << what;
        EXPECT_LE(m.first[c], kJoinSlackFrames) << "more of the ramp's start is missing than a link's delay\n" << what;
    }
}

// The unplugged device ends the run: the node leaves the graph, the device
// is handed back as far as it can be, and what was played before is whole.
TEST_F(PipeWireOutput, UnplugWhilePlayingRemovesTheNodeAndHandsBack) {
    const std::string file = path("unplug.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 6));
    e2e_options options = pipewire_run();
    options.scenario = "unplug_at=1500";
    options.writer = pipe_writer::command;
    options.writer_command = "pw-play --target brindlecast " + file + "; true";
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("LIBUSB_TRANSFER_NO_DEVICE"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_TRUE(wait_for_pipewire_node(kNode, false, 3000)) << "the node is still in the graph";
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_GT(check.audio_frames, 0) << describe(check);
}

// With --wait the program outlives the unplug: the node is gone from the
// graph while it waits for the interface, and Ctrl+C ends the wait with 0.
TEST_F(PipeWireOutput, UnplugWithWaitRemovesTheNodeAndWaitsAgain) {
    const std::string file = path("wait.wav"), gone = path("wait.gone");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 6));
    const pid_t player = start_player({"pw-play", "--target", "brindlecast", file}, path("wait.log"));
    e2e_options options = pipewire_run();
    options.args.push_back("--wait");
    options.scenario = "unplug_at=1000";
    options.writer = pipe_writer::command;
    options.write_after_text = "Waiting for it to be replugged";
    // Whether the node has left the graph (within 3 s) while the program waits.
    options.writer_command = "for i in $(seq 60); do pw-cli ls Node | grep -q 'node.name = \"brindlecast\"' || "
                             "{ echo gone > " + gone + "; exit 0; }; sleep 0.05; done; exit 1";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    wait_player(player, 100);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << "the node stayed in the graph after the unplug\n" << describe(r);
    EXPECT_NE(r.out.find("Ctrl+C detected"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

// Pulled while a player plays and plugged back two seconds later, with
// --wait: the node leaves the graph, the device is handed back as far as it
// answers, and once it is back the node is there again and the player's
// audio reaches the device again, in order after what it played before; a
// Ctrl+C then ends the program with 0.
TEST_F(PipeWireOutput, UnplugAndReplugWithWaitBringsTheNodeAndThePlayerBack) {
    const std::string file = path("replug.wav"), gone = path("replug.gone");
    std::filesystem::remove(gone);
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 30));
    const pid_t player = start_player({"pw-play", "--target", "brindlecast", file}, path("replug.log"));
    e2e_options options = pipewire_run();
    options.args.push_back("--wait");
    options.scenario = "unplug_at=1500,replug_after_ms=2000";
    options.writer = pipe_writer::command;
    options.write_after_text = "Waiting for it to be replugged";
    // The node leaves the graph (exit 1 if not), comes back (exit 2 if not),
    // and the player then plays on for two seconds.
    const std::string listed = "pw-cli ls Node | grep -q 'node.name = \"brindlecast\"'";
    options.writer_command = "for i in $(seq 100); do " + listed + " || { echo gone > " + gone +
                             "; break; }; sleep 0.05; done; [ -s " + gone + " ] || exit 1; "
                             "for i in $(seq 300); do " + listed + " && break; sleep 0.05; done; " + listed +
                             " || exit 2; sleep 2";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    wait_player(player, 100);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << "1: the node stayed after the unplug, 2: it never came back\n"
                                       << describe(r);
    EXPECT_EQ(count_of(r.out, "PipeWire: node brindlecast"), 2u) << describe(r);
    EXPECT_NE(r.out.find("Ctrl+C detected"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("LIBUSB_TRANSFER_NO_DEVICE"), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), std::string(kFullHandback) + "," + kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
    EXPECT_FALSE(wait_for_pipewire_node(kNode, true, 0)) << "the node outlived the program";
    // The capture runs on across the replug (silence while the device was
    // away): the player's frames before the unplug, then, after a break
    // (what was in flight, and what it played elsewhere meanwhile), its
    // frames again, each run whole and the second after the first.
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_runs played = find_counter_runs(r.capture.frames);
    EXPECT_EQ(played.foreign, 0) << "frames out of order or not the player's";
    ASSERT_EQ(played.runs.size(), 2u) << "the player's audio did not break off once and come back";
    EXPECT_GT(played.runs[1].last - played.runs[1].first, kRate / 2) << "resumed at " << played.runs[1].first;
}

// Without a PipeWire to talk to, the run stops with a message before it
// takes the device: nothing opened, claimed or configured, with --wait no
// waiting either.
class PipeWireAbsent : public testing::TestWithParam<bool> {};

TEST_P(PipeWireAbsent, NoPipeWireStopsWithAMessageBeforeTheDeviceIsTaken) {
    char dir[] = "/tmp/brindlecast-nopw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    unsetenv("PIPEWIRE_REMOTE");
    e2e_options options = pipewire_run();
    if (GetParam()) options.args.push_back("--wait");
    const e2e_result r = run_brindlecast(options);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("Could not connect to PipeWire"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find("Waiting for the interface"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find("--- Playback active"), std::string::npos) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_open").empty()) << describe(r);
    EXPECT_TRUE(events_of(r.trace, "call", "libusb_control_transfer").empty()) << describe(r);
    EXPECT_TRUE(ends_with_cleanup(r)) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Runs, PipeWireAbsent, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wait" : "once"; });

}  // namespace
