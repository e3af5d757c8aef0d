// Real programs as the pipe's writer: sox, ffmpeg and mpv each write a known
// file's audio into the pipe in its format, and the simulated device's
// converter must play exactly those samples, in order.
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
constexpr double kSeconds = 0.3;
constexpr int kFrameBytes = 6;
// Silence written after the audio, long enough (200 ms, forty transfers) that
// by the time the program has read it all, every transfer that carried the
// audio has been played: the run can then be stopped without losing a frame.
constexpr int kTailBytes = kRate / 5 * kFrameBytes;

bool have_program(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The capture's frames that are not silence, as pipe bytes.
std::vector<uint8_t> audible_bytes(const std::vector<wav_frame>& frames) {
    std::vector<uint8_t> bytes;
    for (const wav_frame& f : frames) {
        if (f.left == 0 && f.right == 0) continue;
        for (uint32_t sample : {f.left, f.right})
            for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<uint8_t>(sample >> (8 * i)));
    }
    return bytes;
}

// The sample bytes of a PCM WAV file: its "data" chunk (24-bit stereo is
// stored exactly as the pipe carries it).
std::vector<uint8_t> wav_data(const std::vector<uint8_t>& file) {
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
               static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    };
    for (size_t at = 12; at + 8 <= file.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
        if (std::string(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 4) != "data") continue;
        const size_t size = std::min<size_t>(u32(at + 4), file.size() - at - 8);
        return std::vector<uint8_t>(file.begin() + static_cast<long>(at + 8),
                                    file.begin() + static_cast<long>(at + 8 + size));
    }
    return {};
}

int64_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

struct writer_case {
    const char* name;
    const char* program;  // the test is skipped when it is not installed
    // Writes {in}'s audio to {out} in the pipe's format.
    const char* command;
};

void PrintTo(const writer_case& c, std::ostream* os) { *os << c.name; }

const writer_case kWriters[] = {
    {"sox", "sox", "sox {in} -t raw -r 48000 -e signed-integer -b 24 -c 2 -L {out}"},
    {"ffmpeg", "ffmpeg", "ffmpeg -nostdin -loglevel error -y -i {in} -f s24le -ar 48000 -ac 2 {out}"},
    // mpv's pcm output has no packed 24-bit format: 32-bit samples, narrowed
    // by sox without dither (the low byte is zero for a 24-bit source).
    {"mpv_through_sox", "mpv",
     "mpv --no-config --really-quiet --ao=pcm --ao-pcm-file=/dev/stdout --ao-pcm-waveheader=no "
     "--audio-format=s32 --audio-samplerate=48000 --audio-channels=stereo {in} | "
     "sox -D -t raw -r 48000 -e signed-integer -b 32 -c 2 -L - -t raw -e signed-integer -b 24 -L {out}"},
};

class RealWriter : public testing::TestWithParam<writer_case> {
public:
    static void SetUpTestSuite() {
        char dir_template[] = "/tmp/brindlecast_writers_XXXXXX";
        const char* dir = mkdtemp(dir_template);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        // Two tones on a positive offset: no frame of it is ever silence.
        const std::string make = "sox -n -r 48000 -b 24 -c 2 " + dir_ + "/known.wav synth " +
                                 std::to_string(kSeconds) + " sine 440 sine 660 vol 0.4 dcshift 0.5";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    static std::string dir_;
};

std::string RealWriter::dir_;

TEST_P(RealWriter, DevicePlaysExactlyTheFilesSamples) {
    const writer_case& c = GetParam();
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed; it makes the known file";
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed (apt-get install " << c.program << ")";
    const std::string in = dir_ + "/known.wav";

    // What the tool makes of the file, written to a plain file first.
    const std::string reference_path = dir_ + "/" + c.name + ".raw";
    const std::string to_file = replace_all(replace_all(c.command, "{in}", in), "{out}", reference_path);
    ASSERT_EQ(std::system(to_file.c_str()), 0) << to_file;
    const std::vector<uint8_t> reference = read_file(reference_path);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kSeconds * kRate) * kFrameBytes) << to_file;
    ASSERT_EQ(first_difference(reference, wav_data(read_file(in))), -1)
        << "the tool's raw output is not the file's samples in the pipe's format: " << to_file;
    for (size_t i = 0; i < reference.size(); i += kFrameBytes) {
        bool silent = true;
        for (int b = 0; b < kFrameBytes; ++b) silent = silent && reference[i + b] == 0;
        ASSERT_FALSE(silent) << "frame " << i / kFrameBytes << " of the known audio is silence";
    }

    // The same tool writing into the pipe of a running program, then the tail.
    e2e_options options;
    options.writer = pipe_writer::command;
    options.writer_command = replace_all(replace_all(c.command, "{in}", in), "{out}", "{pipe}") +
                             " && head -c " + std::to_string(kTailBytes) + " /dev/zero > {pipe}";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << options.writer_command << "\n" << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete.\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.sim_line("protocol errors: 0"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    EXPECT_EQ(r.capture.rate, kRate);

    // Silence may come before, after and (from a slow writer) between the
    // frames; the frames themselves must all be there, unchanged and in order.
    const std::vector<uint8_t> played = audible_bytes(r.capture.frames);
    const int64_t at = first_difference(played, reference);
    EXPECT_EQ(at, -1) << "played " << played.size() / kFrameBytes << " audible frames of "
                      << reference.size() / kFrameBytes << "; first difference in frame " << at / kFrameBytes;
}

INSTANTIATE_TEST_SUITE_P(Writers, RealWriter, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<writer_case>& info) { return info.param.name; });

// On a named pipe, a writer whose WAV stream the device cannot play loses
// its own stream, not the run: the message, then the next writer to open
// the pipe is played.
TEST(PlayAFileRefused, OnAPipeTheNextWriterIsPlayedAfterAWavStreamInAnotherFormat) {
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed";
    e2e_options options;
    options.writer = pipe_writer::command;
    options.writer_command =
        "sox -n -t wav -r 44100 -e signed-integer -b 16 -c 2 - synth 0.3 sine 440 > {pipe} && sleep 0.3 && "
        "sox -n -t raw -r 48000 -e signed-integer -b 24 -c 2 - synth 0.5 sine 1000 > {pipe}";
    options.stop_when_writer_done = true;
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << describe(r);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_NE(r.err.find("\nError: the stream is 44100 Hz; the device runs at 48000 Hz: run with -r 44100"),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("Its stream is skipped; the next writer to open the pipe is played.\n"), std::string::npos)
        << describe(r);
    // Half a second of the second writer's tone reached the device (the
    // stop comes once it is all read, so the last packets may miss it).
    EXPECT_GT(audible_bytes(r.capture.frames).size(), 48000u * 6 / 4) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete.\n"), std::string::npos) << describe(r);
}

}  // namespace

// --- Play a file and be done -------------------------------------------------------

struct file_case {
    const char* name;
    const char* program;
    const char* command;  // writes {in} to standard output
    bool from_stdin;      // `CMD | brindlecast --pipe -`, else `CMD > PIPE`
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

const file_case kFiles[] = {
    {"sox_raw_named_pipe", "sox", "sox {in} -t raw -r 48000 -e signed-integer -b 24 -c 2 -L -", false},
    {"sox_wav_stdin", "sox", "sox {in} -t wav -e signed-integer -b 24 -", true},
    {"ffmpeg_raw_stdin", "ffmpeg", "ffmpeg -nostdin -loglevel error -i {in} -f s24le -ar 48000 -ac 2 -", true},
    {"ffmpeg_wav_named_pipe", "ffmpeg",
     "ffmpeg -nostdin -loglevel error -i {in} -f wav -c:a pcm_s24le -ar 48000 -ac 2 -", false},
};

class PlayAFile : public testing::TestWithParam<file_case> {
protected:
    static void SetUpTestSuite() { RealWriter::SetUpTestSuite(); }
    static void TearDownTestSuite() { RealWriter::TearDownTestSuite(); }
    static const std::string& dir() { return RealWriter::dir_; }
};

// --exit-at-end: the run ends by itself once the writer is done, every frame
// of the file played and nothing cut at the end; a WAV header is read, not played.
TEST_P(PlayAFile, EveryFrameThenTheRunEndsByItself) {
    const file_case& c = GetParam();
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed; it makes the known file";
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed (apt-get install " << c.program << ")";
    const std::string in = dir() + "/known.wav";
    const std::vector<uint8_t> reference = wav_data(read_file(in));
    ASSERT_EQ(reference.size(), static_cast<size_t>(kSeconds * kRate) * kFrameBytes);

    e2e_options options;
    const std::string command = replace_all(c.command, "{in}", in);
    if (c.from_stdin) {
        options.stdin_command = command;
        options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--exit-at-end", "--minimal-log"};
    } else {
        options.writer = pipe_writer::command;
        options.writer_command = command + " > {pipe}";
        options.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--exit-at-end", "--minimal-log"};
    }
    options.timeout_ms = 30000;  // no stop is ever sent: the run must end by itself
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << "the run did not end by itself\n" << describe(r);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    EXPECT_NE(r.out.find("\nEnd of stream: the writer is done and all of its audio has played.\n"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.out.find("Reading 24-bit stereo audio from " + std::string(c.from_stdin ? "standard input" : "")),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(r.out.find("Ctrl+C detected"), std::string::npos) << describe(r);
    EXPECT_NE(r.sim_line("result: clean"), "") << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const std::vector<uint8_t> played = audible_bytes(r.capture.frames);
    const int64_t at = first_difference(played, reference);
    EXPECT_EQ(at, -1) << "played " << played.size() / kFrameBytes << " audible frames of "
                      << reference.size() / kFrameBytes << "; first difference in frame " << at / kFrameBytes;
}

INSTANTIATE_TEST_SUITE_P(Files, PlayAFile, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<file_case>& info) { return info.param.name; });

// A WAV stream in a format the device does not play as it is: stopped with a
// message naming both, nothing of it played, the device handed back. Its
// header waits in standard input before the program starts, so it is
// refused before playback is announced.
TEST(PlayAFileRefused, AWavStreamInAnotherFormatIsRefusedWithTheWayOut) {
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed";
    e2e_options options;
    options.stdin_command = "sox -n -t wav -r 44100 -e signed-integer -b 16 -c 2 - synth 0.3 sine 440";
    options.stdin_written_first = true;
    options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--minimal-log"};
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << describe(r);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("\nError: the stream is 44100 Hz; the device runs at 48000 Hz: run with -r 44100, or convert "
                         "it with"),
              std::string::npos)
        << describe(r);
    EXPECT_TRUE(audible_bytes(r.capture.frames).empty()) << describe(r);
    EXPECT_EQ(r.out.find("Playback active"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("Cleanup complete.\n"), std::string::npos) << describe(r);
}
