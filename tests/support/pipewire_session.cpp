/*
 * Gives the tests a PipeWire of their own, with its own bus, session manager, configuration and
 * runtime directory, and the players and WAV files to use with it. start_pipewire_session points
 * the process's environment at a fresh directory and starts the daemons one by one, waiting for
 * each to answer before the next needs it; stop_pipewire_session ends them in reverse.
 * PipeWireSessionTest keeps one session for a whole test suite and skips its tests when it did not
 * start. The nodes are watched by asking pw-cli again and again and reading its text.
 */
#include "pipewire_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "counter_stream.h"

namespace {

// The steady clock does not jump when the system time is set, so the deadlines made from it hold.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool have_program(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// Returns the child's process id, or -1 when fork fails. A program that cannot be executed shows
// only as a child that ends with status 127, so callers have to check that it lives.
pid_t spawn(const std::vector<std::string>& words, const std::string& log_path) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);  // so that a stop ends what it started too
    // The copies dup2 makes do not inherit O_CLOEXEC, so the program keeps its standard streams
    // and the two descriptors opened here close by themselves.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
    }
    if (null >= 0) dup2(null, STDIN_FILENO);
    // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE would
    // hand that on to the program.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit and not exit, which would run the test process's exit handlers and flush its buffered
    // output a second time.
    _exit(127);
}

// Asks with SIGTERM, and after 3 s forces with SIGKILL. A pid of 0 or less is left alone, since
// kill would take it for a whole group of processes; the -1 set at the end makes a second call do
// nothing.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    // The group and the process are both signalled, because a child just forked may not have made
    // its own group yet.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    const int64_t deadline = now_ms() + 3000;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// A child that has ended is reaped by this very call, so its exit status is gone afterwards; later
// calls get an error from waitpid and still answer false.
bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
        pclose(p);
    }
    return out;
}

// Until check() holds or timeout_ms pass, checking every 50 ms.
template <typename Check>
bool wait_until(Check check, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Checked before the deadline, so check() runs at least once even with a timeout of 0.
        if (check()) return true;
        if (now_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The last 600 bytes at most, enough for an error message; a log that cannot be read gives an
// empty text.
std::string log_tail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

// A failure returns with why_not set but leaves the directory and whatever was already started, so
// stop_pipewire_session has to be called after a failed start too.
bool start_pipewire_session(pipewire_session& s) {
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-play"}) {
        if (!have_program(program)) {
            s.why_not = std::string(program) + " is not installed (apt-get install pipewire pipewire-bin wireplumber dbus)";
            return false;
        }
    }
    char pattern[] = "/tmp/brindlecast-pw-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        s.why_not = "no temporary directory";
        return false;
    }
    // Kept at once, so that a stop after any later failure finds the directory to remove.
    s.dir = pattern;
    const std::string runtime = s.dir + "/runtime", config = s.dir + "/config";
    mkdir(runtime.c_str(), 0700);
    mkdir(config.c_str(), 0700);
    // The environment is the whole process's: the daemons, pw-cli and the players inherit it from
    // here. Stopping the session does not put the old values back.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", (s.dir + "/state").c_str(), 1);  // WirePlumber's saved volumes and defaults
    if (!s.allowed_rates.empty()) {
        mkdir((config + "/pipewire").c_str(), 0700);
        mkdir((config + "/pipewire/pipewire.conf.d").c_str(), 0700);
        std::ofstream conf(config + "/pipewire/pipewire.conf.d/rates.conf");
        conf << "context.properties = { default.clock.allowed-rates = [";
        // Rates of 44100 and 48000 give "[ 44100 48000 ]".
        for (int rate : s.allowed_rates) conf << " " << rate;
        conf << " ] }\n";
    }
    if (!s.pipe_sink_path.empty()) {
        mkdir((config + "/pipewire").c_str(), 0700);
        mkdir((config + "/pipewire/pipewire.conf.d").c_str(), 0700);
        // A sink whose audio goes into the named pipe as packed 24-bit stereo. Its node.name is
        // what pw-play's --target and wait_for_pipewire_node look for, so they have to change
        // together.
        std::ofstream conf(config + "/pipewire/pipewire.conf.d/brindlecast.conf");
        conf << "context.modules = [\n  { name = libpipewire-module-pipe-tunnel\n    args = {\n"
             << "      tunnel.mode = sink\n      pipe.filename = \"" << s.pipe_sink_path << "\"\n"
             << "      audio.format = S24LE\n      audio.rate = " << s.pipe_sink_rate << "\n"
             << "      audio.channels = 2\n      audio.position = [ FL FR ]\n"
             << "      node.name = \"brindlecast\"\n      node.description = \"Brindlecast\"\n    }\n  }\n]\n";
    }
    const std::string bus = "unix:path=" + s.dir + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // Either of these would lead clients to some other PipeWire, past the runtime directory set
    // above.
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    // PipeWire unloads its plugins as a client ends, and LeakSanitizer then
    // reports what they still held as leaks of an unknown module. Kept
    // loaded (PipeWire's own switch for this), their allocations are seen
    // for what they are, and what the program itself leaks is still found.
    setenv("PIPEWIRE_DLCLOSE", "false", 1);

    // The bus is given a fixed socket in the session's directory, so the address can be set
    // beforehand and the socket's appearance shows that it is up.
    s.bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, s.dir + "/dbus.log");
    if (!wait_until([&] { return std::filesystem::exists(s.dir + "/bus"); }, 5000)) {
        s.why_not = "the session bus did not start: " + log_tail(s.dir + "/dbus.log");
        return false;
    }
    s.daemon = spawn({"pipewire"}, s.dir + "/pipewire.log");
    // A daemon that dies ends the wait at once instead of after 10 s; alive() is then asked again
    // to tell that from an answer.
    if (!wait_until([&] { return !alive(s.daemon) || command_output("pw-cli info 0 2>/dev/null").find("id: 0") != std::string::npos; }, 10000) ||
        !alive(s.daemon)) {
        s.why_not = "PipeWire did not start: " + log_tail(s.dir + "/pipewire.log");
        return false;
    }
    s.session_manager = spawn({"wireplumber"}, s.dir + "/wireplumber.log");
    // WirePlumber is in charge once it has made the default metadata.
    if (!wait_until([&] {
            return !alive(s.session_manager) ||
                   command_output("pw-cli ls Metadata 2>/dev/null").find("\"default\"") != std::string::npos;
        }, 10000) ||
        !alive(s.session_manager)) {
        s.why_not = "WirePlumber did not start: " + log_tail(s.dir + "/wireplumber.log");
        return false;
    }
    if (s.with_pulse) {
        if (!have_program("pipewire-pulse") || !have_program("pactl")) {
            s.why_not = "pipewire-pulse or pactl is not installed (apt-get install pipewire-pulse pulseaudio-utils)";
            return false;
        }
        // The pulse server's directory made before it starts: the server
        // looks for it and makes it when missing, and the pactl that asks
        // whether the server is up makes it too; when both make it at once
        // the server gives up ("File exists").
        mkdir((runtime + "/pulse").c_str(), 0700);
        s.pulse = spawn({"pipewire-pulse"}, s.dir + "/pipewire-pulse.log");
        if (!wait_until([&] { return !alive(s.pulse) || std::system("pactl info >/dev/null 2>&1") == 0; }, 10000) ||
            !alive(s.pulse)) {
            s.why_not = "pipewire-pulse did not start: " + log_tail(s.dir + "/pipewire-pulse.log");
            return false;
        }
    }
    // Another output, as every desktop has one: a player whose target is not
    // there yet plays to it (WirePlumber fails a stream that has no output
    // at all) until WirePlumber moves it to its target.
    command_output("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" +
                   std::string(kOtherOutput) +
                   " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }' >/dev/null 2>&1");
    // object.linger keeps the node after the pw-cli that made it has ended. The command's output
    // is thrown away, so the list of nodes is what shows whether it worked.
    if (!wait_for_pipewire_node(kOtherOutput, true, 5000)) {
        s.why_not = "the other output could not be made in PipeWire";
        return false;
    }
    return true;
}

// The clients go before the daemon they are connected to, and the bus last. With
// BRINDLECAST_E2E_KEEP set the directory stays, with the logs in it.
void stop_pipewire_session(pipewire_session& s) {
    end_process(s.pulse);
    end_process(s.session_manager);
    end_process(s.daemon);
    end_process(s.bus);
    if (!s.dir.empty() && std::getenv("BRINDLECAST_E2E_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(s.dir, ignored);
    }
}

pipewire_session* PipeWireSessionTest::session_ = nullptr;
bool PipeWireSessionTest::started_ = false;

// Only the settings are copied from shape; the directory, the process ids and why_not are left for
// the start to fill in.
void PipeWireSessionTest::start_session(const pipewire_session& shape) {
    session_ = new pipewire_session;
    session_->with_pulse = shape.with_pulse;
    session_->pipe_sink_path = shape.pipe_sink_path;
    session_->pipe_sink_rate = shape.pipe_sink_rate;
    session_->allowed_rates = shape.allowed_rates;
    started_ = start_pipewire_session(*session_);
}

void PipeWireSessionTest::TearDownTestSuite() {
    // Also after a failed start, which can leave some of the daemons running.
    if (session_ != nullptr) stop_pipewire_session(*session_);
    delete session_;
    session_ = nullptr;
    started_ = false;
}

void PipeWireSessionTest::SetUp() {
    if (!started_) GTEST_SKIP() << "no private PipeWire here: " << (session_ != nullptr ? session_->why_not : "");
}

bool PipeWireSessionTest::session_started() { return started_; }

// Like path(), this needs start_session to have been called, as session_ is null before it and
// after the suite.
const pipewire_session& PipeWireSessionTest::session() { return *session_; }

std::string PipeWireSessionTest::path(const std::string& name) { return session_->dir + "/" + name; }

std::vector<std::string> pipewire_node_names() {
    const std::string text = command_output("pw-cli ls Node 2>/dev/null");
    std::vector<std::string> names;
    const std::string key = "node.name = \"";
    // Takes the text between the quotes after each key. A name that several nodes share comes up
    // once for each.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t start = at + key.size();
        names.push_back(text.substr(start, text.find('"', start) - start));
    }
    return names;
}

// With present false it waits for the node to go away. An empty listing counts as the node being
// absent.
bool wait_for_pipewire_node(const std::string& name, bool present, int timeout_ms) {
    return wait_until([&] {
        bool found = false;
        for (const std::string& n : pipewire_node_names()) found = found || n == name;
        return found == present;
    }, timeout_ms);
}

pid_t start_player(const std::vector<std::string>& argv, const std::string& log_path) { return spawn(argv, log_path); }

// Gives the player's exit status, or -1 when a signal ended it or the time ran out, in which case
// its whole group is killed. The process is reaped either way, so the pid must not be used again.
int wait_player(pid_t pid, int timeout_ms) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Writes a 44-byte header and then the data, which must already be packed 24-bit stereo, 6 bytes a
// frame. The numbers go out low byte first whatever the machine's own order; the sizes are 32-bit
// fields, so the data has to stay below 4 GiB.
bool write_wav(const std::string& path, int rate, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out.put(static_cast<char>(v >> (8 * i))); };
    const auto bytes = static_cast<uint32_t>(data.size());
    out.write("RIFF", 4);
    // The size leaves out the first 8 bytes of the file, so it is the other 36 of the header and
    // the data.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(static_cast<uint32_t>(rate));
    // Bytes per second: 288000 at 48 kHz.
    u32(static_cast<uint32_t>(rate) * 6);
    u16(6);
    u16(24);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace

bool write_counter_wav(const std::string& path, int rate, int64_t first, int64_t count, int64_t silent_tail) {
    std::vector<uint8_t> data;
    counter_frames(first, count, data);
    // resize adds zero bytes, which are silence, after the counted frames.
    data.resize(data.size() + static_cast<size_t>(silent_tail) * kCounterFrameBytes, 0);
    return write_wav(path, rate, data);
}

// Frame i carries base + i, cut to 24 bits, so 0xffffff is followed by 0. b % 3 starts the value
// again after three bytes, which puts the same value into each sample of a frame. The buffer
// starts as zeros, so the tail is silent already.
bool write_ramp_wav(const std::string& path, int rate, uint32_t base, int64_t count, int64_t silent_tail) {
    std::vector<uint8_t> data(static_cast<size_t>(count + silent_tail) * kCounterFrameBytes, 0);
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t value = (base + static_cast<uint32_t>(i)) & 0xffffffu;
        for (int b = 0; b < kCounterFrameBytes; ++b)
            data[static_cast<size_t>(i) * kCounterFrameBytes + b] = static_cast<uint8_t>(value >> (8 * (b % 3)));
    }
    return write_wav(path, rate, data);
}

// The same samples as run_paced_writer makes, 1 kHz left and 1 Hz right at half of full scale, so
// a capture of this file can be put through the same tone and latency checks.
bool write_tone_wav(const std::string& path, int rate, int seconds) {
    std::vector<uint8_t> data(static_cast<size_t>(rate) * static_cast<size_t>(seconds) * 6);
    for (int64_t i = 0; i < static_cast<int64_t>(rate) * seconds; ++i) {
        const double phase = 2 * M_PI * static_cast<double>(i % rate) / rate;
        const int32_t v[2] = {static_cast<int32_t>(std::lrint(0.5 * std::sin(1000.0 * phase) * 8388607.0)),
                              static_cast<int32_t>(std::lrint(0.5 * std::sin(phase) * 8388607.0))};
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 3; ++b) data[static_cast<size_t>(i * 6 + c * 3 + b)] = static_cast<uint8_t>(v[c] >> (8 * b));
    }
    return write_wav(path, rate, data);
}
