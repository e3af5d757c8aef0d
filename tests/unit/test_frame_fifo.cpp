// The ring of frames between the PipeWire node's cycles and the playback
// handler: whole frames in order across the wrap, never more than it holds,
// and a producer and a consumer on two threads that lose, repeat or tear no
// frame. Also the sizes the node derives from the rate and profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sources/frame_fifo.h"
#include "sources/pipewire_sink.h"
#include "stream/rate_tables.h"

namespace {

// Frame k: six bytes that say k (and are never all alike).
void frame_of(uint32_t k, uint8_t* out) {
    for (int b = 0; b < kPipeFrameBytes; ++b) out[b] = static_cast<uint8_t>((k >> (8 * (b % 3))) + 37 * b);
}

std::vector<uint8_t> frames_from(uint32_t first, uint32_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kPipeFrameBytes);
    for (uint32_t i = 0; i < count; ++i) frame_of(first + i, bytes.data() + static_cast<size_t>(i) * kPipeFrameBytes);
    return bytes;
}

struct fifo_fixture {
    std::vector<uint8_t> storage;
    frame_fifo fifo;
    explicit fifo_fixture(uint32_t capacity) : storage(static_cast<size_t>(capacity) * kPipeFrameBytes) {
        fifo_attach(fifo, storage.data(), capacity);
    }
};

TEST(FrameFifo, FramesComeOutInOrderAcrossTheWrap) {
    fifo_fixture f(8);
    uint32_t next_in = 0, next_out = 0;
    // Odd sizes so that reads and writes straddle the end of the storage.
    for (uint32_t step : {3u, 5u, 7u, 2u, 6u, 1u, 8u, 4u}) {
        const std::vector<uint8_t> in = frames_from(next_in, step);
        ASSERT_EQ(fifo_write(f.fifo, in.data(), step), step);
        next_in += step;
        std::vector<uint8_t> out(static_cast<size_t>(step) * kPipeFrameBytes);
        ASSERT_EQ(fifo_read(f.fifo, out.data(), step), step);
        EXPECT_EQ(out, frames_from(next_out, step)) << "after " << next_out << " frames";
        next_out += step;
        EXPECT_EQ(fifo_fill(f.fifo), 0u);
    }
}

TEST(FrameFifo, TakesNoMoreThanItHoldsAndGivesNoMoreThanItHas) {
    fifo_fixture f(8);
    const std::vector<uint8_t> in = frames_from(100, 11);
    EXPECT_EQ(fifo_write(f.fifo, in.data(), 11), 8u);  // the rest is the caller's to count as dropped
    EXPECT_EQ(fifo_fill(f.fifo), 8u);
    EXPECT_EQ(fifo_write(f.fifo, in.data(), 1), 0u);
    std::vector<uint8_t> out(12 * kPipeFrameBytes, 0xee);
    EXPECT_EQ(fifo_read(f.fifo, out.data(), 12), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8 * kPipeFrameBytes), frames_from(100, 8));
    EXPECT_EQ(out[8 * kPipeFrameBytes], 0xee) << "wrote past what it gave";
    EXPECT_EQ(fifo_read(f.fifo, out.data(), 4), 0u);
}

// One producer and one consumer at once, in uneven blocks: every frame comes
// out once, whole and in order. (Under ThreadSanitizer this also checks that
// the positions publish the frames they cover.)
TEST(FrameFifo, TwoThreadsLoseRepeatAndTearNothing) {
    constexpr uint32_t kTotal = 200000;
    fifo_fixture f(64);
    std::thread producer([&] {
        uint32_t k = 0;
        while (k < kTotal) {
            const uint32_t n = std::min<uint32_t>(1 + k % 23, kTotal - k);
            const std::vector<uint8_t> in = frames_from(k, n);
            k += fifo_write(f.fifo, in.data(), n);
            if (fifo_fill(f.fifo) > 48) std::this_thread::yield();
        }
    });
    uint32_t expected = 0;
    uint32_t wrong = 0;
    std::vector<uint8_t> out(40 * kPipeFrameBytes);
    uint8_t want[kPipeFrameBytes];
    while (expected < kTotal) {
        const uint32_t n = fifo_read(f.fifo, out.data(), 1 + expected % 40);
        for (uint32_t i = 0; i < n; ++i, ++expected) {
            frame_of(expected, want);
            if (std::memcmp(want, out.data() + static_cast<size_t>(i) * kPipeFrameBytes, kPipeFrameBytes) != 0) ++wrong;
        }
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(fifo_fill(f.fifo), 0u);
}

struct sizing_row {
    int32_t rate;
    int profile;
    uint32_t quantum;
    uint32_t set_point;
};

// The quantum doubles with each profile (5.3 ms at 48 kHz Normal); the ring
// holds before each take one transfer's largest take (40 packets of nominal
// + 1), a millisecond and a quantum.
TEST(PipeWireSizing, QuantumAndSetPointFollowTheProfile) {
    const sizing_row rows[] = {
        {48000, 0, 64, 280 + 48 + 64},      {48000, 2, 256, 280 + 48 + 256},  {48000, 4, 1024, 280 + 48 + 1024},
        {44100, 1, 128, 240 + 44 + 128},    {96000, 0, 128, 520 + 96 + 128},  {88200, 4, 2048, 480 + 88 + 2048},
    };
    for (const sizing_row& row : rows) {
        const rate_config& config = *find_rate_config(row.rate);
        const uint32_t quantum = graph_quantum(config, config.profiles[row.profile]);
        EXPECT_EQ(quantum, row.quantum) << row.rate << " Hz profile " << row.profile;
        EXPECT_EQ(ring_set_point(config, quantum, 0, choose_playback_layout(row.profile, false)), row.set_point)
            << row.rate << " Hz profile " << row.profile;
    }
}

// The latency the node reports: 3.5 transfers of 5 ms, the set point less
// half a take, and the device FIFO's 1 ms start level.
TEST(PipeWireSizing, ReportedLatency) {
    const rate_config& config = *find_rate_config(48000);
    const playback_layout plain = choose_playback_layout(0, false);
    EXPECT_EQ(reported_latency_frames(config, 64, 0, plain), 840u + (392u - 120u) + 48u);    // 24.2 ms
    EXPECT_EQ(reported_latency_frames(config, 256, 0, plain), 840u + (584u - 120u) + 48u);   // 28.2 ms
}

// --low-latency at Lowest, 48 kHz: 1 ms transfers, 4 in flight (3.5 on
// average ahead of a frame), a set point of one take (8 x 7 frames), a
// millisecond and a quantum, less half a take, and the FIFO's 1 ms: 7.5 ms,
// and a millisecond more for each transfer the queue widens by.
TEST(PipeWireSizing, LowLatencyAtLowestStaysUnderTenMilliseconds) {
    const rate_config& config = *find_rate_config(48000);
    playback_layout layout = choose_playback_layout(0, true);
    EXPECT_EQ(ring_set_point(config, 64, 0, layout), 56u + 48u + 64u);
    EXPECT_EQ(reported_latency_frames(config, 64, 0, layout), 168u + (168u - 24u) + 48u);  // 7.5 ms
    ASSERT_TRUE(widen_layout(layout));
    EXPECT_EQ(reported_latency_frames(config, 64, 0, layout), 216u + (168u - 24u) + 48u);  // 8.5 ms
}

}  // namespace
