// The interface as a PipeWire output (--pipewire), on a private headless
// PipeWire and WirePlumber: pw-play's samples reach the simulated device's
// converter exactly and in order whether the player starts before or after
// the program, two players are mixed, and an unplug removes the node and
// hands the device back (and with --wait the program waits for it again).
// Skipped where PipeWire cannot start here.
#include <gtest/gtest.h>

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

// Two players at once: one plays the counter stream, the other a constant
// level on both channels. PipeWire sums them (exactly, at these levels), so
// each frame the device played is the counter alone, the level alone, or the
// two added; every counter frame and every frame of the level arrive.
TEST_F(PipeWireOutput, TwoPlayersAtOnceAreMixedAndBothReachTheDevice) {
    constexpr int64_t kFrames = kRate * 2;
    constexpr int64_t kLevelFrames = kRate / 2;
    constexpr uint32_t kLevel = 0x100000;
    const std::string counter = path("mix-a.wav"), level = path("mix-b.wav");
    ASSERT_TRUE(write_counter_wav(counter, kRate, 1, kFrames));
    ASSERT_TRUE(write_level_wav(level, kRate, kLevel, kLevelFrames));
    e2e_options options = pipewire_run();
    options.writer = pipe_writer::command;
    options.writer_command = "pw-play --target brindlecast " + counter + " & sleep 0.5; pw-play --target brindlecast " +
                             level + "; b=$?; wait $! ; a=$?; sleep 0.5; [ $a -eq 0 ] && [ $b -eq 0 ]";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    expect_node_run(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);

    int64_t next_counter = 1, level_frames = 0, mixed = 0, other = 0;
    for (const wav_frame& f : r.capture.frames) {
        if (f.left == 0 && f.right == 0) continue;
        if (f.left == kLevel && f.right == kLevel) {
            ++level_frames;
            continue;
        }
        uint32_t left = f.left, right = f.right;
        const bool with_level = right != counter_right(left);
        if (with_level) {
            left -= kLevel;
            right -= kLevel;
        }
        if (right != counter_right(left) || left != counter_left(next_counter)) {
            ++other;
            continue;
        }
        ++next_counter;
        if (with_level) ++mixed, ++level_frames;
    }
    EXPECT_EQ(other, 0) << "frames that are neither player nor their sum";
    EXPECT_EQ(next_counter - 1, kFrames) << "the counter player's frames, in order";
    EXPECT_EQ(level_frames, kLevelFrames) << "the level player's frames";
    EXPECT_GT(mixed, kLevelFrames / 2) << "the two were not playing at once";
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
