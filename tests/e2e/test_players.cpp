// The players people feed the pipe from, as the README gives them: Debian's
// MPD with its fifo output and its pipe output (format "48000:24:2", which
// MPD writes as S24_LE) into a running program, with and without
// --adaptive. A 24-bit file played by MPD must reach the device exactly
// where nothing resamples it. A file of silence follows it in the queue:
// when MPD stops, its fifo output throws away what still waits in the pipe
// (it reads the pipe's other end), so the last milliseconds MPD plays never
// reach any reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_run.h"

namespace {

constexpr int kRate = 48000;

bool have_program(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The 24-bit samples of the known file's data chunk.
std::vector<wav_frame> known_frames(const std::string& path) {
    const std::vector<uint8_t> file = read_file(path);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
               static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    };
    size_t data = 0;
    for (size_t at = 12; at + 8 <= file.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1))
        if (file[at] == 'd' && file[at + 1] == 'a' && file[at + 2] == 't' && file[at + 3] == 'a') {
            data = at + 8;
            break;
        }
    std::vector<wav_frame> frames;
    for (size_t at = data; data > 0 && at + 6 <= file.size(); at += 6)
        frames.push_back({static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16),
                          static_cast<uint32_t>(file[at + 3] | file[at + 4] << 8 | file[at + 5] << 16)});
    return frames;
}

std::vector<wav_frame> audible(const std::vector<wav_frame>& frames) {
    std::vector<wav_frame> out;
    for (const wav_frame& f : frames)
        if (f.left != 0 || f.right != 0) out.push_back(f);
    return out;
}

std::string compare(const std::vector<wav_frame>& played, const std::vector<wav_frame>& expected) {
    for (size_t i = 0; i < std::min(played.size(), expected.size()); ++i)
        if (played[i].left != expected[i].left || played[i].right != expected[i].right)
            return "audible frame " + std::to_string(i) + " differs";
    if (played.size() != expected.size())
        return "played " + std::to_string(played.size()) + " audible frames of " + std::to_string(expected.size());
    return "";
}

// Talks MPD's protocol on 127.0.0.1: updates the database, queues the
// files, plays them and returns once MPD has stopped.
const char kPlayScript[] = R"(import socket, sys, time
port = int(sys.argv[1])
def connect():
    for _ in range(400):
        try:
            s = socket.create_connection(("127.0.0.1", port)); f = s.makefile("rw"); f.readline(); return s, f
        except OSError:
            time.sleep(0.05)
    sys.exit("MPD never answered on port %d" % port)
def cmd(c):
    s, f = connect(); f.write(c + "\n"); f.flush(); out = []
    while True:
        l = f.readline()
        if not l or l.startswith("OK") or l.startswith("ACK"):
            if l.startswith("ACK"): sys.exit("MPD: " + l)
            break
        out.append(l)
    s.close(); return "".join(out)
cmd("update")
for _ in range(400):
    if "updating_db" not in cmd("status"): break
    time.sleep(0.05)
for name in sys.argv[2:]: cmd("add " + name)
cmd("play")
time.sleep(0.3)
for _ in range(1200):
    if "state: stop" in cmd("status"): break
    time.sleep(0.05)
)";

struct mpd_case {
    const char* name;
    const char* output;  // the README's audio_output block; @PIPE@ is the program's pipe
    bool adaptive;
    double seconds;      // of the known file (with --adaptive, half a second goes to the priming)
};

void PrintTo(const mpd_case& c, std::ostream* os) { *os << c.name; }

const char kFifoOutput[] = R"(audio_output {
    type        "fifo"
    name        "Brindlecast"
    path        "@PIPE@"
    format      "48000:24:2"
    mixer_type  "none"
}
)";
const char kPipeOutput[] = R"(audio_output {
    type        "pipe"
    name        "Brindlecast"
    command     "cat > @PIPE@"
    format      "48000:24:2"
    mixer_type  "none"
}
)";

const mpd_case kMpdCases[] = {
    {"fifo_output", kFifoOutput, false, 0.5},
    {"pipe_output", kPipeOutput, false, 0.5},
    {"fifo_output_adaptive", kFifoOutput, true, 2.5},
};

class Mpd : public testing::TestWithParam<mpd_case> {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/brindlecast_mpd_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        std::filesystem::create_directories(dir + "/music");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

TEST_P(Mpd, PlaysAFileThroughThePipe) {
    const mpd_case& c = GetParam();
    if (!have_program("mpd") || !have_program("sox") || !have_program("python3"))
        GTEST_SKIP() << "mpd, sox or python3 is not installed (scripts/install-deps test)";
    // Two tones on a positive offset: no frame of it is silence.
    const std::string known = dir + "/music/known.wav";
    const std::string make = "sox -n -r 48000 -b 24 -c 2 " + known + " synth " + std::to_string(c.seconds) +
                             " sine 440 sine 660 vol 0.4 dcshift 0.5 && sox -n -r 48000 -b 24 -c 2 " + dir +
                             "/music/silence.wav trim 0 0.3";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    write_text(dir + "/play.py", kPlayScript);
    write_text(dir + "/mpd.conf.in", "music_directory \"" + dir + "/music\"\ndb_file \"" + dir +
                                         "/mpd.db\"\nlog_file \"" + dir + "/mpd.log\"\nbind_to_address \"127.0.0.1\"\n"
                                         "port \"" + std::to_string(port) + "\"\nzeroconf_enabled \"no\"\n" + c.output);
    e2e_options options;
    options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--format", "S24_LE", "--minimal-log"};
    if (c.adaptive) options.args.push_back("--adaptive");
    options.writer = pipe_writer::command;
    options.writer_command = "sed 's#@PIPE@#{pipe}#' " + dir + "/mpd.conf.in > " + dir + "/mpd.conf && { mpd --no-daemon " +
                             dir + "/mpd.conf & m=$!; python3 " + dir + "/play.py " + std::to_string(port) +
                             " known.wav silence.wav; s=$?; kill $m; wait $m; exit $s; } && head -c 76800 /dev/zero > {pipe}";
    options.stop_when_writer_done = true;
    options.timeout_ms = 30000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << options.writer_command << "\n" << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const std::vector<wav_frame> expected = known_frames(known);
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.seconds * kRate));
    const std::vector<wav_frame> played = audible(r.capture.frames);
    if (!c.adaptive) {
        EXPECT_EQ(compare(played, expected), "") << describe(r);
    } else {
        // Resampled, so not bit-exact: the file's length of audio, less the
        // priming (half a second), give or take the converter's edges.
        EXPECT_GT(played.size(), expected.size() - kRate * 7 / 10) << describe(r);
        EXPECT_LT(played.size(), expected.size() * 11 / 10) << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, Mpd, testing::ValuesIn(kMpdCases),
                         [](const testing::TestParamInfo<mpd_case>& info) { return info.param.name; });

}  // namespace

namespace {

// A Snapcast server and client on 127.0.0.1, as the README sets them up:
// a writer's S24_LE stream into the server's pipe source, the client's
// file player into standard input. The counter stream reaches the device
// whole and in order, bit for bit (the PCM codec and no mixer: nothing on
// the way changes a sample).
TEST(Snapcast, ServerAndClientIntoStandardInput) {
    if (!have_program("snapserver") || !have_program("snapclient"))
        GTEST_SKIP() << "snapserver or snapclient is not installed (scripts/install-deps test)";
    char dir_template[] = "/tmp/brindlecast_snap_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const int port = 22000 + static_cast<int>(getpid() % 20000);
    // The README's server configuration, in a directory of the test's own.
    write_text(dir + "/snapserver.conf", "[server]\ndatadir = " + dir + "\n[http]\nenabled = false\n[tcp]\n"
               "bind_to_address = 127.0.0.1\nport = " + std::to_string(port + 1) + "\n[stream]\n"
               "bind_to_address = 127.0.0.1\nport = " + std::to_string(port) + "\ncodec = pcm\n"
               "source = pipe://" + dir + "/snapfifo?name=default&sampleformat=48000:24:2&mode=create\n"
               "[logging]\nsink = file:" + dir + "/server.log\n");
    constexpr int64_t kFrames = 72000;  // 1.5 s
    std::vector<uint8_t> raw;
    std::vector<wav_frame> expected;
    for (int64_t k = 1; k <= kFrames; ++k) {
        const uint32_t l = static_cast<uint32_t>(k) & 0xffffff, r = static_cast<uint32_t>(3 * k + 1) & 0xffffff;
        for (uint32_t v : {l, r})
            for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
        expected.push_back({l, r});
    }
    std::ofstream(dir + "/counter.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // The writer starts once the client has its player open; the client is
    // ended once 1.5 s of silence after the audio has gone through the
    // server (it reads its pipe at the stream's pace), so the client's
    // buffer (1 s) has played out the audio.
    e2e_options options;
    options.stdin_command =
        "cd " + dir + " && { snapserver -c snapserver.conf >/dev/null 2>&1 & s=$!; "
        "snapclient -h 127.0.0.1 -p " + std::to_string(port) + " --player file:filename=stdout --mixer none "
        "--logsink=file:client.log & c=$!; "
        "for i in $(seq 200); do grep -q 'Sampleformat:' client.log 2>/dev/null && break; sleep 0.05; done; "
        "cat counter.raw > snapfifo && head -c 576000 /dev/zero > snapfifo; kill $c; wait $c; kill $s; wait $s; }";
    options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--format", "S24_LE", "--exit-at-end", "--minimal-log"};
    options.timeout_ms = 40000;
    const e2e_result r = run_brindlecast(options);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    EXPECT_EQ(compare(audible(r.capture.frames), expected), "") << describe(r);
}

}  // namespace
