// The streams real players write, end to end on the simulated device: every
// sample format of --format, playlists of WAV files in different formats
// (concatenated, a sox loop into the pipe, writers that overlap on it) and
// regular files played through. What reached the device must be exactly
// each frame written, converted to 24 bits, in order; no header plays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_run.h"

namespace {

constexpr int kRate = 48000;

bool have_program(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

struct format_info {
    const char* name;  // as --format takes it
    int sample_bytes;
    bool is_float;
    bool sixteen;
};

const format_info kFormats[] = {
    {"S24_3LE", 3, false, false}, {"S24_LE", 4, false, false}, {"S16_LE", 2, false, true},
    {"S32_LE", 4, false, false},  {"FLOAT_LE", 4, true, false},
};

// Frame k of stream s as the device must play it (24 bits): a counter that
// is never silence in both channels; a 16-bit stream carries 16 of its bits.
wav_frame device_frame(int s, int64_t k, const format_info& f) {
    const int64_t n = k + 1 + s * 100000;
    if (f.sixteen) return {static_cast<uint32_t>(n & 0xffff) << 8, static_cast<uint32_t>((3 * n + 1) & 0xffff) << 8};
    return {static_cast<uint32_t>(n) & 0xffffff, static_cast<uint32_t>(3 * n + 1) & 0xffffff};
}

void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_sample(std::vector<uint8_t>& out, uint32_t device_sample, const format_info& f) {
    const int32_t v = static_cast<int32_t>(device_sample << 8) >> 8;
    if (f.is_float) {
        const float x = static_cast<float>(v) / 8388608.0f;
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        put(out, bits, 4);
    } else if (f.sixteen) {
        put(out, static_cast<uint32_t>(v) >> 8, 2);
    } else if (std::strcmp(f.name, "S32_LE") == 0) {
        put(out, static_cast<uint32_t>(v) << 8, 4);
    } else {
        put(out, static_cast<uint32_t>(v) & 0xffffff, f.sample_bytes);
    }
}

// The raw frames of stream s in format f, and what the device must play of them.
std::vector<uint8_t> raw_stream(int s, int64_t frames, const format_info& f, std::vector<wav_frame>& expected) {
    std::vector<uint8_t> out;
    for (int64_t k = 0; k < frames; ++k) {
        const wav_frame d = device_frame(s, k, f);
        put_sample(out, d.left, f);
        put_sample(out, d.right, f);
        expected.push_back(d);
    }
    return out;
}

// A WAV file of the stream with its real length in the header.
std::vector<uint8_t> wav_file(int s, int64_t frames, const format_info& f, std::vector<wav_frame>& expected) {
    const std::vector<uint8_t> data = raw_stream(s, frames, f, expected);
    std::vector<uint8_t> b;
    auto id = [&](const char* text) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(text[i]));
    };
    id("RIFF");
    put(b, static_cast<uint32_t>(36 + data.size()), 4);
    id("WAVE");
    id("fmt ");
    put(b, 16, 4);
    put(b, f.is_float ? 3 : 1, 2);
    put(b, 2, 2);
    put(b, kRate, 4);
    put(b, static_cast<uint32_t>(kRate * 2 * f.sample_bytes), 4);
    put(b, static_cast<uint32_t>(2 * f.sample_bytes), 2);
    put(b, static_cast<uint32_t>(8 * f.sample_bytes), 2);
    id("data");
    put(b, static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<wav_frame> audible(const std::vector<wav_frame>& frames) {
    std::vector<wav_frame> out;
    for (const wav_frame& f : frames)
        if (f.left != 0 || f.right != 0) out.push_back(f);
    return out;
}

// Empty when the capture's audible frames are exactly `expected`; else where they part.
std::string compare_played(const e2e_result& r, const std::vector<wav_frame>& expected) {
    const std::vector<wav_frame> played = audible(r.capture.frames);
    for (size_t i = 0; i < std::min(played.size(), expected.size()); ++i)
        if (played[i].left != expected[i].left || played[i].right != expected[i].right) {
            char text[200];
            std::snprintf(text, sizeof text, "audible frame %zu is %06x %06x, expected %06x %06x", i, played[i].left,
                          played[i].right, expected[i].left, expected[i].right);
            return text;
        }
    if (played.size() != expected.size())
        return "played " + std::to_string(played.size()) + " audible frames of " + std::to_string(expected.size());
    return "";
}

class StreamFormats : public testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/brindlecast_formats_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
};

// Every format, through standard input (a pipe) to its end: exact.
TEST_F(StreamFormats, EveryFormatIsPlayedExactly) {
    for (const format_info& f : kFormats) {
        std::vector<wav_frame> expected;
        const std::string path = dir + "/" + f.name + ".raw";
        write_file(path, raw_stream(0, 12000, f, expected));
        e2e_options options;
        options.stdin_command = "cat " + path;
        options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--format", f.name, "--exit-at-end", "--minimal-log"};
        const e2e_result r = run_brindlecast(options);
        ASSERT_FALSE(r.timed_out) << f.name << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << f.name << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << f.name << "\n" << describe(r);
        ASSERT_TRUE(r.capture.ok) << describe(r);
        EXPECT_EQ(compare_played(r, expected), "") << f.name << "\n" << describe(r);
    }
}

// Three WAV files in three formats, played back to back three ways.
struct playlist_case {
    const char* name;
    const char* command;  // {a} {b} {c}: the files; {pipe}: the named pipe (or standard input when absent)
    bool needs_sox;
};

const playlist_case kPlaylists[] = {
    {"cat_into_standard_input", "cat {a} {b} {c}", false},
    // Each sox opens the pipe anew; the program may or may not see the end between them.
    {"sox_loop_into_the_pipe", "for f in {a} {b} {c}; do sox \"$f\" -t wav - > {pipe}; done", true},
    // ffmpeg's WAV to a pipe: a LIST chunk and lengths left unknown.
    {"ffmpeg_loop_into_standard_input",
     "for f in {a} {b} {c}; do ffmpeg -nostdin -loglevel error -i \"$f\" -f wav -c:a pcm_s24le -ar 48000 - ; done", true},
    // A writer opens the pipe before the last one has closed it: no end of
    // file at all, each header right after the last file's audio.
    {"writers_overlapping", "exec 3> {pipe}; for f in {a} {b} {c}; do sox \"$f\" -t wav - > {pipe}; done; exec 3>&-",
     true},
};

TEST_F(StreamFormats, PlaylistsKeepEveryFileWholeAndInOrder) {
    for (const playlist_case& c : kPlaylists) {
        const char* tool = std::string(c.command).find("ffmpeg") != std::string::npos ? "ffmpeg" : "sox";
        if (c.needs_sox && !have_program(tool)) {
            ADD_FAILURE() << tool << " is not installed (scripts/install-deps test)";
            continue;
        }
        std::vector<wav_frame> expected;
        const format_info* formats[] = {&kFormats[2], &kFormats[0], &kFormats[4]};  // 16-bit, 24-bit, float
        std::string command = c.command;
        for (int s = 0; s < 3; ++s) {
            const std::string path = dir + "/" + std::string(1, static_cast<char>('a' + s)) + ".wav";
            write_file(path, wav_file(s, 7000 + 311 * s, *formats[s], expected));
            command = replace_all(command, std::string("{") + static_cast<char>('a' + s) + "}", path);
        }
        e2e_options options;
        const bool named_pipe = command.find("{pipe}") != std::string::npos;
        if (named_pipe) {
            options.writer = pipe_writer::command;
            // The tail of silence lets the last file's audio play out before the stop.
            options.writer_command = "(" + command + ") && head -c 57600 /dev/zero > {pipe}";
            options.stop_when_writer_done = true;
        } else {
            options.stdin_command = command;
            options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--exit-at-end", "--minimal-log"};
        }
        const e2e_result r = run_brindlecast(options);
        ASSERT_FALSE(r.timed_out) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << c.name << "\n" << describe(r);
        ASSERT_TRUE(r.capture.ok) << describe(r);
        EXPECT_EQ(compare_played(r, expected), "") << c.name << "\n" << describe(r);
    }
}

// A regular file plays from its first frame to its last and the run ends by
// itself, however it is given.
struct file_case {
    const char* name;
    std::vector<std::string> args;  // {file} stands for the file
    bool as_stdin;                  // `--pipe - < FILE`
};

TEST_F(StreamFormats, ARegularFilePlaysThroughAndTheRunEnds) {
    std::vector<wav_frame> expected;
    std::vector<uint8_t> two = wav_file(0, 9000, kFormats[2], expected);  // cat a.wav b.wav > ab.wav
    const std::vector<uint8_t> second = wav_file(1, 8000, kFormats[3], expected);
    two.insert(two.end(), second.begin(), second.end());
    const std::string path = dir + "/ab.wav";
    write_file(path, two);
    const file_case cases[] = {
        {"--pipe FILE", {"--pipe", path}, false},
        {"--pipe FILE --exit-at-end", {"--pipe", path, "--exit-at-end"}, false},
        {"--pipe - < FILE", {"--pipe", "-"}, true},
    };
    for (const file_case& c : cases) {
        e2e_options options;
        options.args = {"-r", "48000", "-p", "2", "--minimal-log"};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        if (c.as_stdin) options.stdin_file = path;
        options.timeout_ms = 20000;  // no stop is ever sent
        const e2e_result r = run_brindlecast(options);
        ASSERT_FALSE(r.timed_out) << c.name << ": the run did not end by itself\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << c.name << "\n" << describe(r);
        EXPECT_NE(r.out.find("\nEnd of stream: the writer is done and all of its audio has played.\n"), std::string::npos)
            << c.name << "\n" << describe(r);
        EXPECT_EQ(r.out.find("Draining stale data"), std::string::npos) << c.name << "\n" << describe(r);
        EXPECT_NE(r.sim_line("result: clean"), "") << c.name << "\n" << describe(r);
        ASSERT_TRUE(r.capture.ok) << describe(r);
        EXPECT_EQ(compare_played(r, expected), "") << c.name << "\n" << describe(r);
    }
}

}  // namespace

namespace {

// The pipe removed and made again while the program runs (a player's
// start-up script): said, and the next writer, which opens the new pipe,
// is played after the first one's frames, every frame whole and in order.
TEST_F(StreamFormats, APipeMadeAnewIsReadAndItsWritersPlayed) {
    const format_info& f = kFormats[0];
    std::vector<wav_frame> expected;
    const std::string first = dir + "/first.raw", second = dir + "/second.raw";
    write_file(first, raw_stream(0, 9600, f, expected));
    write_file(second, raw_stream(1, 9600, f, expected));
    e2e_options options;
    options.writer = pipe_writer::command;
    // The second writer waits in open() until the program has opened the new pipe.
    options.writer_command = "cat " + first + " > {pipe} && rm {pipe} && mkfifo {pipe} && cat " + second +
                             " > {pipe} && head -c 57600 /dev/zero > {pipe}";
    options.stop_when_writer_done = true;
    options.timeout_ms = 20000;
    const e2e_result r = run_brindlecast(options);
    ASSERT_FALSE(r.timed_out) << "the second writer was never read\n" << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    const std::string made_anew = "\nThe pipe " + r.pipe_path + " was made anew; reading the new one.\n";
    EXPECT_EQ(count_of_text(r.out, made_anew), 1u) << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    EXPECT_EQ(compare_played(r, expected), "") << describe(r);
}

}  // namespace

namespace {

// A raw stream read as the default packed 24-bit that looks like another
// format is said once, with the --format that fits; it plays on as it is.
TEST_F(StreamFormats, AStreamThatLooksLikeAnotherFormatIsSaidOnce) {
    for (const format_info* f : {&kFormats[1], &kFormats[3], &kFormats[0]}) {
        std::vector<wav_frame> expected;
        const std::string path = dir + "/" + f->name + ".raw";
        write_file(path, raw_stream(0, 24000, *f, expected));
        e2e_options options;
        options.stdin_command = "cat " + path;
        options.args = {"-r", "48000", "-p", "2", "--pipe", "-", "--exit-at-end", "--minimal-log"};
        const e2e_result r = run_brindlecast(options);
        ASSERT_FALSE(r.timed_out) << f->name << "\n" << describe(r);
        EXPECT_EQ(r.exit_status, 0) << f->name << "\n" << describe(r);
        const std::string notice = std::string("\nNotice: the stream looks like ") + f->name +
                                   ", not S24_3LE as read; if it plays as noise, run with --format " + f->name + ".\n";
        const bool packed = f == &kFormats[0];
        EXPECT_EQ(count_of_text(r.out, "Notice: the stream looks like"), packed ? 0u : 1u) << f->name << "\n" << describe(r);
        if (!packed) {
            EXPECT_EQ(count_of_text(r.out, notice), 1u) << f->name << "\n" << describe(r);
        }
    }
}

}  // namespace
