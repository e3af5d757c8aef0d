// A private, headless PipeWire for tests: its own session bus, PipeWire and
// WirePlumber, with XDG_RUNTIME_DIR, XDG_CONFIG_HOME and
// DBUS_SESSION_BUS_ADDRESS pointing into a temporary directory. Starting it
// sets those variables in this process, so every program the test starts
// afterwards (brindlecast, pw-play, pw-cli) meets this PipeWire and no other.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The session's other output (a null sink), where WirePlumber sends a
// player whose own target is missing.
inline constexpr char kOtherOutput[] = "elsewhere";

struct pipewire_session {
    std::string dir;
    pid_t bus = -1;
    pid_t daemon = -1;
    pid_t session_manager = -1;
    pid_t pulse = -1;  // pipewire-pulse, when asked for
    // Set before the start: also run PipeWire's pulse server (pipewire-pulse),
    // for pulse clients (paplay, pactl).
    bool with_pulse = false;
    std::string why_not;  // set when it could not start: the reason, for the skip message
    // Set before the start: PipeWire also runs its pipe tunnel as a sink
    // named "brindlecast" writing S24LE stereo at pipe_sink_rate into this
    // named pipe (as the README's snippet configures it).
    std::string pipe_sink_path;
    int pipe_sink_rate = 48000;
    // Set before the start: the rates the graph may run at
    // (default.clock.allowed-rates); empty: PipeWire's default (48000 only).
    std::vector<int> allowed_rates;
};

// True when the session runs, WirePlumber has taken over the graph and the
// other output stands.
bool start_pipewire_session(pipewire_session& session);
// Ends the three processes and removes the directory.
void stop_pipewire_session(pipewire_session& session);

// The fixture of a test suite that plays through a private PipeWire: the
// session starts before the suite's first test and ends after its last;
// where it could not start, each test is skipped with the reason. A suite
// that needs more of the session (the pulse server, a set of rates) says so
// in a SetUpTestSuite of its own that calls start_session with that shape.
class PipeWireSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite() { start_session(pipewire_session{}); }
    static void TearDownTestSuite();
    void SetUp() override;

    // Starts the suite's session as `shape` asks (its options only).
    static void start_session(const pipewire_session& shape);
    static bool session_started();
    static const pipewire_session& session();
    // A file in the session's directory (removed with it).
    static std::string path(const std::string& name);

private:
    static pipewire_session* session_;
    static bool started_;
};

// The node names the graph shows now (pw-cli ls Node).
std::vector<std::string> pipewire_node_names();
// Waits up to timeout_ms until a node of that name is there (or gone).
bool wait_for_pipewire_node(const std::string& name, bool present, int timeout_ms);

// A player: runs argv (searched on PATH) with its output into log_path.
pid_t start_player(const std::vector<std::string>& argv, const std::string& log_path);
// Waits for it; its exit status (-1 when it was killed or timed out and was killed).
int wait_player(pid_t pid, int timeout_ms);

// A 24-bit stereo PCM WAV file of counter frames first .. first+count-1,
// then silent_tail frames of silence. (pw-play 0.3.65 loses what its last,
// partly filled buffer holds when it drains at the end of a file: a tail of
// silence keeps that loss out of the audio the test checks.)
bool write_counter_wav(const std::string& path, int rate, int64_t first, int64_t count, int64_t silent_tail = 4096);
// The same file shape with frame j (from 0) the sample value base + j on
// both channels: a second stream that can be told apart from the counter's
// in their sum.
bool write_ramp_wav(const std::string& path, int rate, uint32_t base, int64_t count, int64_t silent_tail = 4096);

// A 24-bit stereo WAV file of seconds of a 1 kHz sine on the left and a
// 1 Hz sine on the right (both -6 dBFS), as the tests' paced writer writes.
bool write_tone_wav(const std::string& path, int rate, int seconds);
