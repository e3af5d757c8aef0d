// The warm refill reads the pipe once for the whole transfer and spreads the
// frames over the packets afterwards. For a pipe whose contents do not change
// during the refill, the device must get exactly the packets that reading
// once per packet gives: same lengths, same bytes, same frames held back,
// same ring and counters, same bytes left in the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "per_packet_fill.h"
#include "stream/playback.h"
#include "stream/rate_tables.h"
#include "sources/pipe_frames.h"

namespace {

// The playback layout of a run without --low-latency.
const playback_layout kDefaultLayout = choose_playback_layout(2, false);
const int kPacketsPerPlayback = kDefaultLayout.packets;

// One refill's starting point: what waits in the pipe, what is held from an
// earlier read, how many counts the ring holds, then a second refill after
// more bytes arrive (0: none), so the carry made by the first is used.
struct pipe_case {
    const char* name;
    size_t pipe_bytes;      // ~0 stands for "more than any transfer takes"
    uint32_t held_bytes;    // 0..5, the start of the next frame
    int queued_counts;      // counts in the ring; fewer than 40 underrun
    size_t second_bytes;    // written before the second refill
};

constexpr size_t kPlenty = ~size_t{0};

const pipe_case kCases[] = {
    {"plenty", kPlenty, 0, 48, 0},
    {"plenty, ring short", kPlenty, 0, 3, 0},
    {"empty", 0, 0, 48, 0},
    {"empty, ring empty", 0, 0, 0, 0},
    {"partial, whole frames", 600, 0, 48, 0},
    {"partial, ends mid-frame", 601, 0, 48, 2000},
    {"less than a frame", 4, 0, 48, 2},
    {"one frame", 6, 0, 48, 0},
    {"two frames", 12, 0, 48, 18},
    {"seven frames", 42, 0, 48, 78},
    {"odd frames after held bytes", 77, 1, 48, 12},
    {"held bytes, empty pipe", 0, 5, 48, 1},
    {"held bytes complete one frame", 3, 3, 48, 0},
    {"held bytes and a partial pipe", 599, 2, 48, 301},
    {"held bytes and plenty", kPlenty, 4, 48, 0},
    {"held bytes, ring empty", 1000, 1, 0, 7},
};

// Bytes that never repeat within a frame's reach and are never zero, so a
// misplaced, lost or doubled byte shows.
uint8_t stream_byte(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) % 253 + 1); }

// One side of the comparison: a stream state, a pipe and a transfer.
struct side {
    stream_state state;
    int fds[2] = {-1, -1};
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    size_t written = 0;

    void open(const rate_config& config, const pipe_case& c) {
        clear_stream_state(state);
        state.layout = state.settings.layout = kDefaultLayout;
        state.settings.config = &config;
        state.settings.profile = &config.profiles[2];
        state.sync_locked = state.buffer_warmed = true;
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0) << std::strerror(errno);
        ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 16), 0);
        state.input.fifo_fd = fds[0];
        state.source = pipe_frame_source(state);
        transfer = libusb_alloc_transfer(kPacketsPerPlayback);
        ASSERT_NE(transfer, nullptr);
        buffer.assign(static_cast<size_t>(playback_buffer_bytes(config.rate, kPacketsPerPlayback)), 0xee);
        transfer->buffer = buffer.data();
        transfer->length = static_cast<int>(buffer.size());
        transfer->num_iso_packets = kPacketsPerPlayback;
        for (int i = 0; i < kPacketsPerPlayback; ++i)
            transfer->iso_packet_desc[i].length = static_cast<unsigned int>(nominal_packet_bytes(config.rate));
        // The held bytes are the stream's first bytes; the pipe goes on after them.
        for (uint32_t i = 0; i < c.held_bytes; ++i) state.input.partial_frame[i] = stream_byte(i);
        state.input.partial_frame_bytes = c.held_bytes;
        written = c.held_bytes;
        for (int k = 0; k < c.queued_counts; ++k) {
            const int32_t* row = config.patterns[(k / kPatternLength) % kPatternRows];
            state.frames_ring[state.ring_write] = row[k % kPatternLength];
            state.ring_write = (state.ring_write + 1) & kRingMask;
        }
        write_pipe(c.pipe_bytes == kPlenty ? size_t{1} << 15 : c.pipe_bytes);
    }

    void write_pipe(size_t bytes) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = stream_byte(written + i);
        written += bytes;
        if (bytes == 0) return;
        ASSERT_EQ(write(fds[1], data.data(), bytes), static_cast<ssize_t>(bytes));
    }

    size_t pipe_bytes_left() {
        uint8_t sink[1 << 16];
        const ssize_t got = read(fds[0], sink, sizeof sink);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    void close_all() {
        if (transfer != nullptr) {
            transfer->buffer = nullptr;
            libusb_free_transfer(transfer);
        }
        for (int& fd : fds)
            if (fd >= 0) close(fd);
    }
};

// Everything the device and the next refill can see of one refill.
void expect_same_refill(side& one_read, side& per_packet, const std::string& where) {
    const libusb_transfer& a = *one_read.transfer;
    const libusb_transfer& b = *per_packet.transfer;
    ASSERT_EQ(a.length, b.length) << where;
    for (int i = 0; i < kPacketsPerPlayback; ++i)
        ASSERT_EQ(a.iso_packet_desc[i].length, b.iso_packet_desc[i].length) << where << ", packet " << i;
    for (int i = 0; i < a.length; ++i)
        ASSERT_EQ(one_read.buffer[i], per_packet.buffer[i])
            << where << ", byte " << i << " (frame " << i / kDeviceFrameBytes << ")";
    EXPECT_EQ(one_read.state.ring_read, per_packet.state.ring_read) << where;
    EXPECT_EQ(one_read.state.underruns, per_packet.state.underruns) << where;
    ASSERT_EQ(one_read.state.input.partial_frame_bytes, per_packet.state.input.partial_frame_bytes) << where;
    for (uint32_t i = 0; i < one_read.state.input.partial_frame_bytes; ++i)
        EXPECT_EQ(one_read.state.input.partial_frame[i], per_packet.state.input.partial_frame[i]) << where << ", held byte " << i;
}

// How many device frames carry audio (a non-zero first half); the rest must
// be silence, after the audio.
int audio_frames_in(const side& s) {
    int audio = 0;
    for (int f = 0; f < s.transfer->length / kDeviceFrameBytes; ++f) {
        const uint8_t* frame = s.buffer.data() + f * kDeviceFrameBytes;
        bool zero = true;
        for (int b = 0; b < kPipeFrameBytes; ++b) zero = zero && frame[b] == 0;
        if (!zero) ++audio;
    }
    return audio;
}

TEST(PlaybackOneRead, GivesThePacketsOfOneReadPerPacketForEveryPipeAndRate) {
    for (const rate_config& config : g_rate_configs) {
        for (const pipe_case& c : kCases) {
            const std::string where = std::to_string(config.rate) + " Hz, " + c.name;
            side one_read, per_packet;
            one_read.open(config, c);
            per_packet.open(config, c);
            const int32_t nominal = nominal_frames(config.rate);

            fill_from_pipe(one_read.state, *one_read.transfer, nominal);
            per_packet_fill_from_pipe(per_packet.state, *per_packet.transfer, nominal);
            expect_same_refill(one_read, per_packet, where + ", first refill");

            // The audio is the stream's frames in order from the first byte:
            // as many as the pipe and held bytes held whole, up to the transfer's.
            const int transfer_frames = one_read.transfer->length / kDeviceFrameBytes;
            const size_t available = c.pipe_bytes == kPlenty ? size_t{1} << 20 : c.pipe_bytes + c.held_bytes;
            const int expected_audio =
                std::min(transfer_frames, static_cast<int>(available / kPipeFrameBytes));
            EXPECT_EQ(audio_frames_in(one_read), expected_audio) << where;
            for (int f = 0; f < expected_audio; ++f)
                ASSERT_EQ(one_read.buffer[f * kDeviceFrameBytes + 5], stream_byte(f * kPipeFrameBytes + 5))
                    << where << ", frame " << f;

            one_read.write_pipe(c.second_bytes);
            per_packet.write_pipe(c.second_bytes);
            fill_from_pipe(one_read.state, *one_read.transfer, nominal);
            per_packet_fill_from_pipe(per_packet.state, *per_packet.transfer, nominal);
            expect_same_refill(one_read, per_packet, where + ", second refill");

            EXPECT_EQ(one_read.pipe_bytes_left(), per_packet.pipe_bytes_left()) << where;
            one_read.close_all();
            per_packet.close_all();
        }
    }
}

}  // namespace
