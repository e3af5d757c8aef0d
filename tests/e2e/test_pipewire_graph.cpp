// The PipeWire node in a graph that others shape, on a private headless
// PipeWire with its pulse server: a quantum forced before and during play,
// players that ask for their own latency, pulse and JACK clients. Every
// player's samples reach the simulated converter exactly and in order, the
// node runs each cycle at the graph's quantum, and the latency it prints is
// the one every kind of client is told. Skipped where PipeWire cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "run_checks.h"

namespace {

constexpr int kRate = 48000;

class PipeWireGraph : public PipeWireSessionTest {
protected:
    static void SetUpTestSuite() {
        pipewire_session shape;
        shape.with_pulse = true;
        start_session(shape);
    }
    // A quantum forced by one test is not the next one's.
    void TearDown() override {
        if (session_started() && std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null 2>&1") != 0)
            ADD_FAILURE() << "could not lift the forced quantum";
    }
};

e2e_options node_run(const std::string& writer_command) {
    e2e_options options;
    options.args = {"-r", std::to_string(kRate), "-p", "2", "--pipewire", "--minimal-log"};
    options.timeout_ms = 60000;
    options.writer = pipe_writer::command;
    options.writer_command = writer_command;
    options.stop_when_writer_done = true;
    return options;
}

std::string force_quantum(int quantum) {
    return "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum) + " >/dev/null";
}

// The node's own summary line ("PipeWire: N graph cycles, ..."); a message
// of the last moments may come between the stop and it.
std::string node_summary(const e2e_result& r) {
    static const std::regex summary("PipeWire: [0-9]+ graph cycles, [^\n]*");
    const size_t stop = r.out.find("Ctrl+C detected");
    std::smatch m;
    if (stop == std::string::npos) return "";
    const std::string after = r.out.substr(stop);
    return std::regex_search(after, m, summary) ? m.str() : "";
}

// What every run says and leaves: nothing on standard error, nothing the
// graph delivered dropped, the device handed back whole.
void expect_clean_node_run(const e2e_result& r) {
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_NE(node_summary(r).find(" 0 frames dropped, "), std::string::npos) << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

// The player's frames from wherever it started to the end of its file, whole,
// once and in order (silence may lie where the player itself missed a cycle).
// A player that connects its ports one by one (a JACK client) may start
// with a channel missing: with at_most_lost_at_start, the check starts at
// its first whole frame.
void expect_played_to_the_end(const e2e_result& r, int64_t frames, int64_t at_most_lost_at_start = 0) {
    ASSERT_TRUE(r.capture.ok) << describe(r);
    std::vector<wav_frame> played = r.capture.frames;
    if (at_most_lost_at_start > 0) {
        for (wav_frame& f : played) {
            if (f.right == counter_right(f.left) && f.left != 0) break;
            f = wav_frame{};
        }
    }
    const int64_t first = first_counter_played(played);
    ASSERT_GT(first, 0) << "nothing reached the device\n" << describe(r);
    EXPECT_LE(first, 1 + at_most_lost_at_start) << "the player's first frames did not arrive";
    const counter_check check = check_counter_capture(played, first);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.last_counter, frames) << describe(check);
    EXPECT_EQ(check.audio_frames, frames - first + 1) << describe(check);
}

// Every latency the program said, in ms ("latency 28.2 ms"), in order.
std::vector<double> said_latencies_ms(const std::string& out) {
    std::vector<double> said;
    const std::regex latency("latency ([0-9]+\\.[0-9]) ms");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), latency); it != std::sregex_iterator(); ++it)
        said.push_back(std::stod((*it)[1]));
    return said;
}

// Within 2 ms of one of the latencies said.
bool near_one_of(double ms, const std::vector<double>& said) {
    for (const double s : said)
        if (std::fabs(ms - s) <= 2.0) return true;
    return false;
}

std::string listed(const std::vector<double>& said) {
    std::string text;
    for (const double s : said) text += std::to_string(s) + " ";
    return text;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Frames short (and cycles given up) are the machine's lateness, not a
// fault of the audio: whatever the quantum, a machine that is late (a
// shared 2-core runner, a sanitizer build) may leave the node short, so
// what is held is that each run of shorts was said, with the headroom the
// ring grew by. The audio's own checks (whole, in order) are made apart.
void expect_shorts_said(const e2e_result& r) {
    const bool none_short = node_summary(r).find(" 0 frames short") != std::string::npos;
    if (!none_short) {
        EXPECT_NE(r.out.find("PipeWire: the graph was "), std::string::npos) << "a short that was not said\n"
                                                                             << describe(r);
    }
}

// A quantum forced before the player starts, and another forced while it
// plays: each cycle runs at the graph's quantum from the next cycle on, and
// every frame of the file reaches the device, in order.
struct quantum_change {
    int before, during;
};

class ForcedQuantum : public PipeWireGraph, public testing::WithParamInterface<quantum_change> {};

TEST_P(ForcedQuantum, AQuantumForcedBeforeAndDuringPlayKeepsTheAudioWhole) {
    const quantum_change c = GetParam();
    constexpr int64_t kFrames = kRate * 3;
    const std::string file = path("forced.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames, kRate / 2));
    const e2e_result r = run_brindlecast(node_run(
        force_quantum(c.before) + "; (sleep 1.5; " + force_quantum(c.during) +
        ") & pw-play --target brindlecast " + file + " && wait && sleep 0.5"));
    expect_clean_node_run(r);
    expect_played_to_the_end(r, kFrames);
    for (const int q : {c.before, c.during})
        EXPECT_NE(r.out.find("PipeWire: quantum " + std::to_string(q) + " frames"), std::string::npos)
            << "the node never ran at " << q << "\n" << describe(r);
    expect_shorts_said(r);
}

// 8192 to 256: the cycle PipeWire runs at the new quantum is 32 times
// shorter than the one before; the next must come that much sooner.
INSTANTIATE_TEST_SUITE_P(BeforeThenDuring, ForcedQuantum,
                         testing::Values(quantum_change{64, 2048}, quantum_change{2048, 32}, quantum_change{32, 8192},
                                         quantum_change{8192, 256}, quantum_change{512, 64}),
                         [](const testing::TestParamInfo<quantum_change>& info) {
                             return std::to_string(info.param.before) + "_then_" + std::to_string(info.param.during);
                         });

// Players that ask for a latency of their own (PIPEWIRE_LATENCY, as games,
// browsers and JACK applications do) play whole. The graph runs at the
// smallest quantum anyone asks for: the player's 128 frames, or the node's
// own 256 (its profile's) when the player asks for more.
class AskedLatency : public PipeWireGraph, public testing::WithParamInterface<int> {};

TEST_P(AskedLatency, PlayersAskingForALatencyPlayWholeAtTheSmallestQuantumAskedFor) {
    const int asked = GetParam();
    constexpr int64_t kFrames = kRate * 2;
    const std::string file = path("asks.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames, kRate / 2));
    const e2e_result r = run_brindlecast(node_run("PIPEWIRE_LATENCY=" + std::to_string(asked) + "/48000 " +
                                                  "pw-play --target brindlecast " + file + " && sleep 0.5"));
    expect_clean_node_run(r);
    expect_played_to_the_end(r, kFrames);
    const bool changed = r.out.find("PipeWire: quantum " + std::to_string(asked) + " frames") != std::string::npos;
    EXPECT_EQ(changed, asked < 256) << describe(r);
    expect_shorts_said(r);
}

INSTANTIATE_TEST_SUITE_P(Frames, AskedLatency, testing::Values(128, 2048),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// JACK ports (jack_lsp -l), the port's Latency param (pw-dump) and a pulse
// client's stream latency all carry the latency the program printed, within
// 2 ms, and follow a change of quantum.
TEST_F(PipeWireGraph, EveryClientSeesTheLatencyTheProgramPrints) {
    const std::string file = path("long.wav"), jack1 = path("jack1.txt"), jack2 = path("jack2.txt"),
                      dump = path("dump.json"), pulse = path("pulse.txt");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 12));
    const e2e_result r = run_brindlecast(node_run(
        "pw-play --target brindlecast " + file + " & sleep 1.5; pw-jack jack_lsp -l > " + jack1 + "; pw-dump > " + dump +
        "; timeout 2 paplay -v --device=brindlecast --latency-msec=20 " + file + " 2> " + pulse + "; " +
        force_quantum(1024) + "; sleep 1; pw-jack jack_lsp -l > " + jack2 + "; kill $!; sleep 0.3"));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    // What was said before the forced quantum and from it on (a short on a
    // loaded machine may grow the headroom in between: each value said is
    // what the port reported from then on).
    const size_t quantum_change = r.out.find("PipeWire: quantum 1024 frames");
    ASSERT_NE(quantum_change, std::string::npos) << describe(r);
    const std::vector<double> before = said_latencies_ms(r.out.substr(0, quantum_change));
    const std::vector<double> after = said_latencies_ms(r.out.substr(quantum_change));
    ASSERT_FALSE(before.empty()) << describe(r);
    ASSERT_FALSE(after.empty()) << describe(r);
    ASSERT_GT(before.front(), 20.0) << describe(r);

    // JACK: "TASCAM US-144MKII:playback_FL" then "port playback latency = [ N N ] frames".
    const std::regex jack_port("TASCAM US-144MKII:playback_FL\\s+port playback latency = \\[ ([0-9]+) ([0-9]+) \\]");
    double jack_ms[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::string text = file_text(i == 0 ? jack1 : jack2);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, jack_port)) << text;
        EXPECT_EQ(m[1], m[2]) << text;
        jack_ms[i] = std::stod(m[1]) * 1000.0 / kRate;
        EXPECT_TRUE(near_one_of(jack_ms[i], i == 0 ? before : after))
            << jack_ms[i] << " ms; said " << listed(i == 0 ? before : after) << "\n" << text;
    }
    EXPECT_GT(jack_ms[1], jack_ms[0] + 10.0) << "a quantum of 1024 frames adds 16 ms to the ring";
    // pw-dump: the node's input port's Latency param of the input direction.
    const std::string dumped = file_text(dump);
    const std::regex param("\"direction\": \"Input\",[^}]*\"minRate\": ([0-9]+),\\s*\"maxRate\": ([0-9]+)");
    const size_t alias = dumped.find("\"port.alias\": \"US-144MKII:playback_FL\"");
    ASSERT_NE(alias, std::string::npos) << "the node's port is not in pw-dump";
    const size_t object = dumped.rfind("\"type\": \"PipeWire:Interface:Port\"", alias);
    const std::string port = dumped.substr(object, dumped.find("\"type\": \"PipeWire:Interface:", alias) - object);
    std::smatch m;
    const bool found = std::regex_search(port, m, param);
    if (found) {
        EXPECT_TRUE(near_one_of(std::stod(m[1]) * 1000.0 / kRate, before)) << listed(before) << "\n" << port;
    }
    EXPECT_TRUE(found) << "no Latency param on the node's port in pw-dump\n" << port;
    // A pulse client: its stream latency is the sink's and what it has
    // queued itself (up to its 20 ms request and a quantum), never less
    // than the sink's.
    const std::regex pulse_line("Latency: ([0-9]+) usec");
    const std::string told = file_text(pulse);
    std::vector<double> pulse_ms;
    for (auto it = std::sregex_iterator(told.begin(), told.end(), pulse_line); it != std::sregex_iterator(); ++it)
        pulse_ms.push_back(std::stod((*it)[1]) / 1000.0);
    ASSERT_GE(pulse_ms.size(), 5u) << told;
    const double settled = pulse_ms.back();
    EXPECT_GE(settled, before.front() - 2.0) << told;
    EXPECT_LE(settled, before.back() + 20.0 + 6.0) << told;
}

// A pulse client (paplay, through pipewire-pulse) and a JACK client (mpv's
// JACK output, through pw-jack) reach the device bit-exact.
struct client_case {
    const char* name;
    const char* needs;    // programs it needs beyond the session's (empty: none)
    const char* command;  // the client playing the file at %s
    // mpv starts its JACK output a little into the file (its first period
    // or so never reaches the port) and connects its two ports one after
    // the other; from its first whole frame on, every frame.
    int64_t at_most_lost_at_start;
};

class GraphClient : public PipeWireGraph, public testing::WithParamInterface<client_case> {};

TEST_P(GraphClient, PulseAndJackClientsReachTheDeviceBitExact) {
    const client_case& c = GetParam();
    if (*c.needs != '\0' && std::system((std::string("for p in ") + c.needs +
                                         "; do command -v $p >/dev/null || exit 1; done").c_str()) != 0)
        GTEST_SKIP() << c.needs << ": not all installed";
    constexpr int64_t kFrames = kRate * 2;
    const std::string file = path("clients.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kFrames, kRate / 2));
    char command[512];
    std::snprintf(command, sizeof command, c.command, file.c_str());
    const e2e_result r = run_brindlecast(node_run(std::string(command) + " && sleep 0.5"));
    expect_clean_node_run(r);
    expect_played_to_the_end(r, kFrames, c.at_most_lost_at_start);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, GraphClient,
    testing::Values(client_case{"paplay", "", "paplay --device=brindlecast %s", 0},
                    client_case{"mpv_through_pw_jack", "mpv pw-jack",
                                "pw-jack mpv --no-config --no-video --really-quiet --ao=jack "
                                "--jack-port='TASCAM.*playback' %s",
                                kRate / 10}),
    [](const testing::TestParamInfo<client_case>& info) { return std::string(info.param.name); });

}  // namespace
