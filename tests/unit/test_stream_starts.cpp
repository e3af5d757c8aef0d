// Playlists through the pipe: WAV files one after another, with or without
// an end of file between them, with declared, made-up (sox) or unknown
// (ffmpeg) data lengths, trailing chunks, in different sample formats and
// read in pieces of every size. Every file's frames come out whole, in
// order, converted exactly; no header byte is ever played.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sources/pipe_frames.h"
#include "stream/rate_tables.h"

namespace {

void put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_id(std::vector<uint8_t>& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}

struct wav_spec {
    sample_format format;
    uint32_t declared;  // the data length written in the header: kActual, or what a streaming writer puts
    bool trailer;       // a LIST chunk after the data (as some taggers write)
};
constexpr uint32_t kActual = 1;
constexpr uint32_t kSoxPipe = 0x7ffff000;  // sox writing to a pipe
constexpr uint32_t kFfmpegPipe = 0xffffffff;

// File f's frame k as the device plays it (24-bit), distinct in every file
// and frame; a 16-bit file carries multiples of 256.
int32_t value(int f, int k, int channel, sample_format format) {
    int32_t v = (f * 7919 + k * 13 + channel * 5) % 8000000 - 4000000;
    if (format == sample_format::s16_le) v &= ~0xff;
    return v;
}

void put_sample(std::vector<uint8_t>& b, sample_format format, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    switch (format) {
    case sample_format::s24_3le: put(b, u, 3); break;
    case sample_format::s24_le: put(b, u & 0xffffff, 4); break;
    case sample_format::s16_le: put(b, u >> 8, 2); break;
    case sample_format::s32_le: put(b, u << 8, 4); break;
    case sample_format::float_le: {
        const float x = static_cast<float>(v) / 8388608.0f;
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put(b, bits, 4);
        break;
    }
    }
}

std::vector<uint8_t> wav_file(const wav_spec& w, int f, int frames, std::vector<int32_t>& expected) {
    const bool is_float = w.format == sample_format::float_le;
    const uint16_t bytes = static_cast<uint16_t>(format_frame_bytes(w.format) / 2);
    std::vector<uint8_t> data;
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < 2; ++c) {
            const int32_t v = value(f, k, c, w.format);
            put_sample(data, w.format, v);
            expected.push_back(v);
        }
    std::vector<uint8_t> b;
    put_id(b, "RIFF");
    put(b, 0xffffffff, 4);
    put_id(b, "WAVE");
    put_id(b, "fmt ");
    put(b, 16, 4);
    put(b, is_float ? 3 : 1, 2);
    put(b, 2, 2);
    put(b, 48000, 4);
    put(b, 48000u * 2 * bytes, 4);
    put(b, 2u * bytes, 2);
    put(b, 8u * bytes, 2);
    put_id(b, "data");
    put(b, w.declared == kActual ? static_cast<uint32_t>(data.size()) : w.declared, 4);
    b.insert(b.end(), data.begin(), data.end());
    if (w.trailer) {
        put_id(b, "LIST");
        put(b, 12, 4);
        put_id(b, "INFO");
        put_id(b, "ISFT");
        put(b, 0, 4);
    }
    return b;
}

struct playlist_case {
    const char* name;
    std::vector<wav_spec> files;
    bool end_of_file_between;  // each file its own writer that closes the pipe (else one stream: cat, overlapping writers)
};

const playlist_case kPlaylists[] = {
    {"cat a.wav b.wav c.wav",
     {{sample_format::s24_3le, kActual, false}, {sample_format::s16_le, kActual, false}, {sample_format::float_le, kActual, false}},
     false},
    {"cat with trailing chunks",
     {{sample_format::s16_le, kActual, true}, {sample_format::s24_3le, kActual, true}, {sample_format::s32_le, kActual, false}},
     false},
    {"sox loop, writers overlapping",
     {{sample_format::s24_3le, kSoxPipe, false}, {sample_format::s24_3le, kSoxPipe, false}, {sample_format::s16_le, kSoxPipe, false}},
     false},
    {"ffmpeg loop, writers overlapping",
     {{sample_format::s24_3le, kFfmpegPipe, false}, {sample_format::float_le, kFfmpegPipe, false}, {sample_format::s24_3le, 0, false}},
     false},
    {"sox loop, each writer gone before the next",
     {{sample_format::s16_le, kSoxPipe, false}, {sample_format::s24_3le, kSoxPipe, false}, {sample_format::s32_le, kFfmpegPipe, false}},
     true},
};

class StreamStarts : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/brindlecast_starts_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/pipe";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

int32_t sample_at(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
}

// Reads everything there is now, frames_per_read at a time, appending the samples.
void read_all(stream_state& state, int frames_per_read, std::vector<int32_t>& played) {
    std::vector<uint8_t> dest(static_cast<size_t>(frames_per_read) * kDeviceFrameBytes);
    for (int guard = 0; guard < 100000; ++guard) {
        const int got = read_pipe_device_frames(state, dest.data(), frames_per_read);
        for (int k = 0; k < got; ++k) {
            played.push_back(sample_at(&dest[k * 12]));
            played.push_back(sample_at(&dest[k * 12 + 3]));
            for (int b = 6; b < 12; ++b) ASSERT_EQ(dest[k * 12 + b], 0);
        }
        if (got == 0 && state.input.pending_bytes == 0) return;
    }
}

TEST_F(StreamStarts, EveryFileOfAPlaylistPlaysWholeAndInOrder) {
    for (const playlist_case& c : kPlaylists) {
        for (int frames_per_read : {1, 7, 64, 280}) {
            const std::string where = std::string(c.name) + ", " + std::to_string(frames_per_read) + " frames a read";
            stream_state state;
            clear_stream_state(state);
            state.settings.config = find_rate_config(48000);
            state.input.fifo_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(state.input.fifo_fd, 0);
            state.input.phase = input_phase::stream_start;
            std::vector<int32_t> expected, played;
            int writer = -1;
            for (size_t f = 0; f < c.files.size(); ++f) {
                if (writer < 0) writer = open(path.c_str(), O_WRONLY);
                const std::vector<uint8_t> file = wav_file(c.files[f], static_cast<int>(f), 700 + 13 * static_cast<int>(f), expected);
                // In two writes that cut the header and a frame, with reads between.
                const size_t cut = 23 + 5 * f;
                ASSERT_EQ(write(writer, file.data(), cut), static_cast<ssize_t>(cut));
                read_all(state, frames_per_read, played);
                ASSERT_EQ(write(writer, file.data() + cut, file.size() - cut), static_cast<ssize_t>(file.size() - cut));
                read_all(state, frames_per_read, played);
                if (c.end_of_file_between) {
                    close(writer);
                    writer = -1;
                    read_all(state, frames_per_read, played);
                }
            }
            if (writer >= 0) close(writer);
            read_all(state, frames_per_read, played);
            close(state.input.fifo_fd);
            EXPECT_FALSE(state.bookkeeping.stream_failed) << where;
            ASSERT_EQ(played.size(), expected.size()) << where;
            for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(played[i], expected[i]) << where << ", sample " << i;
        }
    }
}

}  // namespace
