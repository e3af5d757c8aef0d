// The playback handler: packet sizes from the ring, audio from the pipe
// widened to device frames, silence while cold, the pipe's frame alignment
// kept across short reads, and what becomes of the transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>
#include <chrono>
#include <thread>

#include "stream/frame_ring.h"
#include "stream/playback.h"
#include "stream/playback_layout.h"
#include "queued_messages.h"
#include "stream/rate_tables.h"
#include "sim_probe.h"
#include "sources/pipe_frames.h"

namespace {

// The playback layout of a run without --low-latency.
const playback_layout kDefaultLayout = choose_playback_layout(2, false);
const int kPacketsPerPlayback = kDefaultLayout.packets;

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A playback transfer of 40 packets on a streaming device, a stream state as
// main prepares it and a non-blocking pipe whose write end the test holds.
class PlaybackHandler : public ::testing::Test {
protected:
    void SetUp() override {
        is_running.store(true);
        clear_stream_state(state);
        state.layout = state.settings.layout = kDefaultLayout;
        pthread_mutex_init(&state.lock, nullptr);
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0) << std::strerror(errno);
        state.input.fifo_fd = fds[0];
        state.source = pipe_frame_source(state);
        transfer = libusb_alloc_transfer(kPacketsPerPlayback);
        ASSERT_NE(transfer, nullptr);
        use_rate(48000);
    }

    void TearDown() override {
        close_device();
        libusb_free_transfer(transfer);
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        pthread_mutex_destroy(&state.lock);
        is_running.store(true);
    }

    void close_device() {
        if (handle == nullptr) return;
        retire();
        sim_probe_finish(handle);
        handle = nullptr;
    }

    // A device streaming at rate and the transfer as the streaming stage
    // first submits it: nominal packets, buffer room for nominal + 2 frames.
    void use_rate(int32_t rate) {
        close_device();
        state.settings.config = find_rate_config(rate);
        state.settings.profile = &state.settings.config->profiles[2];
        sim_probe_set_config("summary=off");
        handle = sim_probe_open_streaming(rate);
        ASSERT_NE(handle, nullptr);
        buffer.assign(static_cast<size_t>(playback_buffer_bytes(rate, kPacketsPerPlayback)), 0xee);
        libusb_fill_iso_transfer(transfer, handle, kPlaybackEndpoint, buffer.data(), static_cast<int>(buffer.size()),
                                 kPacketsPerPlayback, iso_playback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(transfer, static_cast<unsigned int>(nominal_packet_bytes(rate)));
    }

    // Takes the transfer back from the device if the handler resubmitted it,
    // without running the handler again.
    void retire() { ASSERT_EQ(sim_probe_take_back(transfer), 0); }

    // Runs the handler on a transfer that ended with status; returns the
    // messages it queued for standard error. It writes nothing itself (the
    // event thread never waits on a terminal) and queues nothing for stdout.
    std::string finish_with(libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED) {
        transfer->status = status;
        CaptureStdout();
        CaptureStderr();
        iso_playback_callback(transfer);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(GetCapturedStdout(), "");
        resubmitted = sim_probe_in_flight(transfer) != 0;
        retire();
        const queued_text queued = take_queued(state.messages);
        EXPECT_EQ(queued.out, "");
        return queued.err;
    }

    void queue(std::initializer_list<int32_t> counts, int times = 1) {
        for (int t = 0; t < times; ++t)
            for (int32_t count : counts) {
                state.frames_ring[state.ring_write] = count;
                state.ring_write = (state.ring_write + 1) & kRingMask;
            }
    }

    void warm() {
        state.sync_locked = true;
        state.buffer_warmed = true;
    }

    // Bytes 0, 1, 2, ... (mod 251, so that no frame repeats early) from offset on.
    void write_pipe(size_t bytes, size_t offset = 0) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = pipe_byte(offset + i);
        ASSERT_EQ(write(fds[1], data.data(), bytes), static_cast<ssize_t>(bytes));
    }
    static uint8_t pipe_byte(size_t i) { return static_cast<uint8_t>(i % 251 + 1); }

    size_t pipe_bytes_left() {
        std::vector<uint8_t> sink(1 << 20);
        size_t total = 0;
        for (ssize_t got; (got = read(fds[0], sink.data(), sink.size())) > 0;) total += static_cast<size_t>(got);
        return total;
    }

    std::vector<unsigned int> packet_lengths() const {
        std::vector<unsigned int> lengths;
        for (int i = 0; i < transfer->num_iso_packets; ++i) lengths.push_back(transfer->iso_packet_desc[i].length);
        return lengths;
    }

    bool all_zero(size_t from, size_t bytes) const {
        for (size_t i = from; i < from + bytes; ++i)
            if (buffer[i] != 0) return false;
        return true;
    }

    // Checks the packets hold the pipe's bytes from pipe_offset on as device
    // frames, as many as each packet's audio frames say; the rest silence.
    void expect_audio(const std::vector<int>& audio_frames, size_t pipe_offset) {
        size_t position = 0;
        for (size_t i = 0; i < audio_frames.size(); ++i) {
            const size_t length = transfer->iso_packet_desc[i].length;
            for (int k = 0; k < audio_frames[i]; ++k) {
                const size_t frame = position + static_cast<size_t>(k) * kDeviceFrameBytes;
                for (int b = 0; b < kPipeFrameBytes; ++b)
                    ASSERT_EQ(buffer[frame + b], pipe_byte(pipe_offset + b)) << "packet " << i << " frame " << k;
                ASSERT_TRUE(all_zero(frame + kPipeFrameBytes, kDeviceFrameBytes - kPipeFrameBytes))
                    << "packet " << i << " frame " << k;
                pipe_offset += kPipeFrameBytes;
            }
            const size_t audio_bytes = static_cast<size_t>(audio_frames[i]) * kDeviceFrameBytes;
            ASSERT_TRUE(all_zero(position + audio_bytes, length - audio_bytes)) << "packet " << i;
            position += length;
        }
    }

    stream_state state;
    int fds[2] = {-1, -1};
    libusb_device_handle* handle = nullptr;
    libusb_transfer* transfer = nullptr;
    bool resubmitted = false;  // by the last completion handled
    std::vector<uint8_t> buffer;
};

// --low-latency at Lowest (1 ms transfers, 4 in flight): a completion seen
// 2 ms after the one before it (the schedule wants 1 ms) widens the queue.
// The spare goes out with the audio that follows this transfer's, sized as
// the device's newest feedback row asks, and takes no counts from the ring:
// the ring holds as much against late feedback as before.
TEST_F(PlaybackHandler, AWideningSendsOutASpareSizedByTheNewestRowAndKeepsTheRingsCounts) {
    state.layout = state.settings.layout = choose_playback_layout(0, true);
    libusb_transfer* spare = libusb_alloc_transfer(state.layout.packets);
    ASSERT_NE(spare, nullptr);
    std::vector<uint8_t> spare_buffer(static_cast<size_t>(playback_buffer_bytes(48000, state.layout.packets)), 0xee);
    libusb_fill_iso_transfer(spare, handle, kPlaybackEndpoint, spare_buffer.data(),
                             static_cast<int>(spare_buffer.size()), state.layout.packets, iso_playback_callback,
                             &state, kTransferTimeoutMs);
    libusb_transfer* slots[kMostPlaybackTransfers] = {};
    slots[4] = spare;
    state.bookkeeping.playback_slots = slots;
    warm();
    queue({5, 6, 6, 6, 5, 6, 6, 6}, 9);
    queue({7, 6, 6, 6, 6, 6, 6, 6});  // the newest row: 49 frames a millisecond
    write_pipe(60000);
    auto complete = [&] {
        transfer->status = LIBUSB_TRANSFER_COMPLETED;
        iso_playback_callback(transfer);
        retire();
    };
    complete();  // the schedule is learnt from the first
    const uint32_t level = ring_fill_level(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    complete();
    EXPECT_EQ(state.layout.transfers, 5);
    // The transfer took its 40 counts; the spare none.
    EXPECT_EQ(ring_fill_level(state), level - 40);
    ASSERT_NE(sim_probe_in_flight(spare), 0);
    int spare_frames = 0;
    for (int i = 0; i < spare->num_iso_packets; ++i) {
        EXPECT_EQ(spare->iso_packet_desc[i].length, static_cast<unsigned>((i % 8 == 0 ? 7 : 6) * kDeviceFrameBytes)) << i;
        spare_frames += static_cast<int>(spare->iso_packet_desc[i].length) / kDeviceFrameBytes;
    }
    // Its frames are the ones after the transfer's: the pipe's bytes from
    // where the two completions' 2 x 40 packets left off.
    int transfer_frames = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i)
        transfer_frames += static_cast<int>(transfer->iso_packet_desc[i].length) / kDeviceFrameBytes;
    const size_t first_frames = 5 * 46 + 0;  // the first completion: rows of 46
    const size_t offset = (first_frames + static_cast<size_t>(transfer_frames)) * kPipeFrameBytes;
    for (int b = 0; b < kPipeFrameBytes; ++b) EXPECT_EQ(spare_buffer[static_cast<size_t>(b)], pipe_byte(offset + b)) << b;
    EXPECT_EQ(spare->length, spare_frames * kDeviceFrameBytes);
    const queued_text queued = take_queued(state.messages);
    EXPECT_NE(queued.out.find("Playback queue widened to 5 transfers of 1.0 ms"), std::string::npos) << queued.out;
    ASSERT_EQ(sim_probe_take_back(spare), 0);
    libusb_free_transfer(spare);
}

TEST_F(PlaybackHandler, WarmTransferTakesItsSizesFromTheRing) {
    warm();
    queue({5, 6, 6, 6, 5, 6, 6, 6}, 5);
    queue({7, 7});
    write_pipe(4000);
    EXPECT_EQ(finish_with(), "");

    std::vector<unsigned int> expected;
    for (int t = 0; t < 5; ++t)
        for (unsigned int length : {60u, 72u, 72u, 72u, 60u, 72u, 72u, 72u}) expected.push_back(length);
    EXPECT_EQ(packet_lengths(), expected);
    EXPECT_EQ(transfer->length, 2760);
    EXPECT_EQ(ring_fill_level(state), 2u);
    EXPECT_EQ(state.underruns, 0u);
    std::vector<int> frames;
    for (unsigned int length : expected) frames.push_back(static_cast<int>(length) / kDeviceFrameBytes);
    expect_audio(frames, 0);
    EXPECT_EQ(pipe_bytes_left(), 4000u - 1380u);
    EXPECT_TRUE(resubmitted);
}

struct underrun_case {
    const char* name;
    int queued;
    uint64_t underruns;
};

TEST_F(PlaybackHandler, AnEmptyRingGivesNominalPacketsAndCountsUnderruns) {
    const underrun_case cases[] = {{"empty ring", 0, 40}, {"three counts queued", 3, 37}, {"forty queued", 40, 0}};
    for (const underrun_case& c : cases) {
        state.ring_read = state.ring_write = 0;
        state.underruns = 5;
        warm();
        for (int i = 0; i < c.queued; ++i) queue({i % 2 ? 5 : 7});
        write_pipe(2000);
        EXPECT_EQ(finish_with(), "") << c.name;
        EXPECT_EQ(state.underruns, 5 + c.underruns) << c.name;
        EXPECT_TRUE(ring_empty(state)) << c.name;
        int total_frames = 0;
        std::vector<int> frames;
        for (int i = 0; i < kPacketsPerPlayback; ++i) {
            const int count = i < c.queued ? (i % 2 ? 5 : 7) : 6;
            EXPECT_EQ(transfer->iso_packet_desc[i].length, static_cast<unsigned int>(count * 12)) << c.name << " " << i;
            frames.push_back(count);
            total_frames += count;
        }
        EXPECT_EQ(transfer->length, total_frames * 12) << c.name;
        expect_audio(frames, 0);
        EXPECT_EQ(pipe_bytes_left(), 2000u - static_cast<size_t>(total_frames) * 6) << c.name;
    }
}

TEST_F(PlaybackHandler, AnEmptyPipeGivesSilenceAtTheRingSizes) {
    warm();
    queue({5, 6, 6, 6, 7, 6, 6, 6}, 6);
    EXPECT_EQ(finish_with(), "");
    EXPECT_EQ(ring_fill_level(state), 8u);
    EXPECT_EQ(state.underruns, 0u);
    EXPECT_EQ(transfer->iso_packet_desc[0].length, 60u);
    EXPECT_EQ(transfer->iso_packet_desc[4].length, 84u);
    EXPECT_EQ(transfer->length, 5 * (60 + 84 + 6 * 72));
    EXPECT_TRUE(all_zero(0, static_cast<size_t>(transfer->length)));
}

TEST_F(PlaybackHandler, AClosedWriterGivesSilence) {
    warm();
    write_pipe(30);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(finish_with(), "");
    expect_audio(std::vector<int>{5, 0, 0, 0}, 0);
    EXPECT_EQ(transfer->length, 40 * 72);
    EXPECT_EQ(state.underruns, 40u);
}

TEST_F(PlaybackHandler, AShortReadSendsTheWholeFramesAndHoldsTheRest) {
    warm();
    queue({6});
    write_pipe(20);
    EXPECT_EQ(finish_with(), "");
    EXPECT_EQ(transfer->iso_packet_desc[0].length, 72u);
    expect_audio(std::vector<int>{3, 0}, 0);
    EXPECT_EQ(state.input.partial_frame_bytes, 2u);

    // The two held bytes begin the first frame of the next transfer.
    queue({6});
    write_pipe(16, 20);
    EXPECT_EQ(finish_with(), "");
    expect_audio(std::vector<int>{3, 0}, 18);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
}

TEST_F(PlaybackHandler, LessThanAFrameIsHeldAndThePacketIsSilent) {
    warm();
    queue({6});
    write_pipe(4);
    EXPECT_EQ(finish_with(), "");
    EXPECT_TRUE(all_zero(0, 40 * 72));
    EXPECT_EQ(state.input.partial_frame_bytes, 4u);
    EXPECT_EQ(pipe_bytes_left(), 0u);

    write_pipe(8, 4);
    EXPECT_EQ(finish_with(), "");
    expect_audio(std::vector<int>{2, 0}, 0);
}

TEST_F(PlaybackHandler, ColdTransfersAreNominalSilenceAtEveryRate) {
    for (const rate_config& config : g_rate_configs) {
        use_rate(config.rate);
        state.sync_locked = true;  // warming up is as cold as lost
        state.ring_read = state.ring_write = 0;
        queue({6, 6, 6, 6, 6, 6, 6, 6}, 2);
        write_pipe(600);
        EXPECT_EQ(finish_with(), "") << config.rate;
        const unsigned int nominal = static_cast<unsigned int>(nominal_packet_bytes(config.rate));
        EXPECT_EQ(packet_lengths(), std::vector<unsigned int>(40, nominal)) << config.rate;
        EXPECT_EQ(transfer->length, static_cast<int>(40 * nominal)) << config.rate;
        EXPECT_TRUE(all_zero(0, 40 * nominal)) << config.rate;
        EXPECT_EQ(ring_fill_level(state), 16u) << config.rate;
        EXPECT_EQ(state.underruns, 0u) << config.rate;
        EXPECT_EQ(pipe_bytes_left(), 600u) << config.rate;
    }
}

TEST_F(PlaybackHandler, AColdTransferAfterAWarmOneIsWhollyRewritten) {
    warm();
    queue({5, 6, 6, 6, 5, 6, 6, 6}, 5);
    write_pipe(4000);
    finish_with();
    ASSERT_EQ(transfer->length, 2760);

    state.sync_locked = false;
    state.buffer_warmed = false;
    EXPECT_EQ(finish_with(), "");
    EXPECT_EQ(packet_lengths(), std::vector<unsigned int>(40, 72u));
    EXPECT_EQ(transfer->length, 2880);
    EXPECT_TRUE(all_zero(0, 2880));
}

struct failure_case {
    const char* name;
    libusb_transfer_status status;
    std::string message;
};

TEST_F(PlaybackHandler, ErrorStatusesEndTheRunAndCancellationIsQuiet) {
    const failure_case cases[] = {
        {"cancelled", LIBUSB_TRANSFER_CANCELLED, ""},
        {"error", LIBUSB_TRANSFER_ERROR, "\nPlayback callback error: LIBUSB_TRANSFER_ERROR\n"},
        {"timed out", LIBUSB_TRANSFER_TIMED_OUT, "\nPlayback callback error: LIBUSB_TRANSFER_TIMED_OUT\n"},
        {"no device", LIBUSB_TRANSFER_NO_DEVICE, "\nPlayback callback error: LIBUSB_TRANSFER_NO_DEVICE\n"},
    };
    for (const failure_case& c : cases) {
        is_running.store(true);
        state.bookkeeping.stream_failed = false;
        warm();
        state.ring_read = state.ring_write = 0;
        queue({6, 6, 6, 6, 6, 6, 6, 6});
        write_pipe(100);
        std::fill(buffer.begin(), buffer.end(), 0xee);
        EXPECT_EQ(finish_with(c.status), c.message) << c.name;
        const bool fatal = !c.message.empty();
        EXPECT_EQ(is_running.load(), !fatal) << c.name;
        EXPECT_EQ(state.bookkeeping.stream_failed, fatal) << c.name;
        EXPECT_FALSE(resubmitted) << c.name;
        EXPECT_EQ(ring_fill_level(state), 8u) << c.name;
        EXPECT_EQ(state.underruns, 0u) << c.name;
        EXPECT_EQ(buffer[0], 0xee) << c.name;
        EXPECT_EQ(pipe_bytes_left(), 100u) << c.name;
    }
}

TEST_F(PlaybackHandler, NothingHappensOnceTheRunHasStopped) {
    const libusb_transfer_status statuses[] = {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_CANCELLED,
                                               LIBUSB_TRANSFER_ERROR};
    warm();
    write_pipe(100);
    for (libusb_transfer_status status : statuses) {
        is_running.store(false);
        EXPECT_EQ(finish_with(status), "") << status;
        EXPECT_EQ(state.underruns, 0u) << status;
        EXPECT_FALSE(state.bookkeeping.stream_failed) << status;
        EXPECT_EQ(buffer[0], 0xee) << status;
        EXPECT_FALSE(resubmitted) << status;
    }
    EXPECT_EQ(pipe_bytes_left(), 100u);
}

TEST_F(PlaybackHandler, ResubmissionKeepsTheInFlightCount) {
    state.bookkeeping.transfers_in_flight = 1;
    EXPECT_EQ(finish_with(), "");
    EXPECT_TRUE(resubmitted);
    EXPECT_EQ(state.bookkeeping.transfers_in_flight, 1);
}

TEST_F(PlaybackHandler, ARefusedResubmissionEndsTheRun) {
    state.bookkeeping.transfers_in_flight = 1;
    sim_probe_refuse_next_submissions(1, LIBUSB_ERROR_IO);
    EXPECT_EQ(finish_with(), "\nError resubmitting playback transfer\n");
    EXPECT_FALSE(is_running.load());
    EXPECT_TRUE(state.bookkeeping.stream_failed);
    EXPECT_FALSE(resubmitted);
    EXPECT_EQ(state.bookkeeping.transfers_in_flight, 0);
}

// What a transfer carried is counted when it comes back, by each packet's
// status: the source's frames in packets that completed are played, a
// packet not sent is lost with the frames it carried (the device went away
// under it, or the host controller missed it), and a transfer the program
// cancelled itself loses nothing. The transfer carries 100 frames of audio
// in its first packets (six frames each: 16 whole packets and 4 frames of
// the 17th) and silence after them.
struct return_case {
    const char* name;
    libusb_transfer_status status;
    int sent_packets;                 // the first ones came back completed ...
    std::vector<int> failed_between;  // ... but these, of those, were missed
    uint64_t played, lost_packets, lost_frames;
};

TEST_F(PlaybackHandler, WhatCameBackSentIsPlayedAndWhatDidNotIsLost) {
    const return_case cases[] = {
        {"all sent", LIBUSB_TRANSFER_COMPLETED, 40, {}, 100, 0, 0},
        {"three missed", LIBUSB_TRANSFER_COMPLETED, 40, {0, 16, 30}, 100 - 6 - 4, 3, 18},
        {"device gone after 10 packets", LIBUSB_TRANSFER_NO_DEVICE, 10, {}, 60, 30, 180},
        {"device gone after 16 packets", LIBUSB_TRANSFER_NO_DEVICE, 16, {}, 96, 24, 144},
        {"device gone before any", LIBUSB_TRANSFER_NO_DEVICE, 0, {}, 0, 40, 240},
        {"timed out after 20", LIBUSB_TRANSFER_TIMED_OUT, 20, {}, 100, 20, 120},
        {"cancelled after 5", LIBUSB_TRANSFER_CANCELLED, 5, {}, 30, 0, 0},
    };
    static libusb_transfer* slots[kMostPlaybackTransfers];
    slots[0] = transfer;
    state.bookkeeping.playback_slots = slots;
    for (const return_case& c : cases) {
        is_running.store(true);
        state.frames_played = state.lost_packets = state.lost_frames = 0;
        warm();
        state.ring_read = state.ring_write = 0;
        queue({6, 6, 6, 6, 6, 6, 6, 6}, 5);
        write_pipe(100 * kPipeFrameBytes);
        for (int i = 0; i < transfer->num_iso_packets; ++i) transfer->iso_packet_desc[i].status = LIBUSB_TRANSFER_COMPLETED;
        EXPECT_EQ(finish_with(), "") << c.name;  // sends the 100 frames out
        EXPECT_EQ(state.frames_played, 0u) << c.name << ": counted before the device had it";
        state.frames_played = state.lost_packets = state.lost_frames = 0;
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
            libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
            const bool missed = std::find(c.failed_between.begin(), c.failed_between.end(), i) != c.failed_between.end();
            const bool sent = i < c.sent_packets && !missed;
            packet.status = sent ? LIBUSB_TRANSFER_COMPLETED : missed ? LIBUSB_TRANSFER_ERROR : c.status;
            packet.actual_length = sent ? packet.length : 0;
        }
        state.ring_read = state.ring_write = 0;
        queue({6, 6, 6, 6, 6, 6, 6, 6}, 5);
        transfer->status = c.status;
        iso_playback_callback(transfer);
        if (sim_probe_in_flight(transfer) != 0) retire();
        take_queued(state.messages);
        EXPECT_EQ(state.frames_played, c.played) << c.name;
        EXPECT_EQ(state.lost_packets, c.lost_packets) << c.name;
        EXPECT_EQ(state.lost_frames, c.lost_frames) << c.name;
    }
}

// A writer's stream of numbered frames: bytes 0..3 the frame number plus one
// (little endian), bytes 4..5 a marker, so no frame is silence.
uint8_t counter_stream_byte(size_t offset) {
    const uint32_t frame = static_cast<uint32_t>(offset / kPipeFrameBytes) + 1;
    const size_t b = offset % kPipeFrameBytes;
    return b < 4 ? static_cast<uint8_t>(frame >> (8 * b)) : (b == 4 ? 0xa5 : 0x5a);
}

TEST_F(PlaybackHandler, AFrameCounterStreamComesOutWholeInOrderAndWithoutAGap) {
    // The writer writes 4096-byte blocks (not whole frames) a little slower
    // than playback takes them, so reads often end mid-frame.
    constexpr int kBlocks = 30;
    constexpr size_t kBlock = 4096;
    warm();
    size_t written = 0;
    uint32_t next_frame = 1;
    int completions_holding_bytes = 0;
    for (int completion = 0; completion < 200; ++completion) {
        if (completion % 3 == 0 && written < kBlocks * kBlock) {
            uint8_t block[kBlock];
            for (size_t i = 0; i < kBlock; ++i) block[i] = counter_stream_byte(written + i);
            ASSERT_EQ(write(fds[1], block, kBlock), static_cast<ssize_t>(kBlock));
            written += kBlock;
        }
        while (ring_fill_level(state) < 40) queue({5, 6, 6, 6, 7, 6, 6, 6});
        ASSERT_EQ(finish_with(), "");
        if (state.input.partial_frame_bytes != 0) ++completions_holding_bytes;

        size_t position = 0;
        int total = 0;
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
            const size_t length = transfer->iso_packet_desc[i].length;
            ASSERT_EQ(length % kDeviceFrameBytes, 0u);
            bool silent = false;
            for (size_t f = position; f < position + length; f += kDeviceFrameBytes) {
                ASSERT_TRUE(all_zero(f + kPipeFrameBytes, kDeviceFrameBytes - kPipeFrameBytes));
                if (all_zero(f, kPipeFrameBytes)) {
                    silent = true;
                    continue;
                }
                ASSERT_FALSE(silent) << "audio after silence in packet " << i << " of completion " << completion;
                const size_t offset = static_cast<size_t>(next_frame - 1) * kPipeFrameBytes;
                for (int b = 0; b < kPipeFrameBytes; ++b)
                    ASSERT_EQ(buffer[f + b], counter_stream_byte(offset + b))
                        << "expected frame " << next_frame << " in completion " << completion;
                ++next_frame;
            }
            position += length;
            total += static_cast<int>(length);
        }
        ASSERT_EQ(transfer->length, total);
        if (written == kBlocks * kBlock && next_frame - 1 == written / kPipeFrameBytes) break;
    }
    EXPECT_EQ(next_frame - 1, kBlocks * kBlock / kPipeFrameBytes);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
    EXPECT_GT(completions_holding_bytes, 0) << "the stream never ran dry mid-frame";
}

}  // namespace
