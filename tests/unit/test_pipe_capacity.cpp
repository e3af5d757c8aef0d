// The pipe's capacity follows the profile: whole power-of-two pages, never
// below one, growing from Lowest to Highest at every rate; and resizing a
// real pipe takes effect, while a descriptor that is no pipe is left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "sources/pipe_capacity.h"
#include "stream/rate_tables.h"

namespace {

bool power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

TEST(PipeCapacity, WholePowerOfTwoPagesThatHoldTheProfile) {
    for (const rate_config& c : g_rate_configs)
        for (const latency_profile& p : c.profiles) {
            const long bytes = pipe_capacity_for(p, 4096);
            EXPECT_EQ(bytes % 4096, 0);
            EXPECT_TRUE(power_of_two(bytes / 4096)) << bytes;
            EXPECT_GE(bytes, static_cast<long>(p.buffer_samples) * kPipeFramesPerBufferSample * kPipeFrameBytes);
            EXPECT_LT(bytes / 2, static_cast<long>(p.buffer_samples) * kPipeFramesPerBufferSample * kPipeFrameBytes);
        }
}

TEST(PipeCapacity, GrowsFromLowestToHighestAtEveryRate) {
    for (const rate_config& c : g_rate_configs)
        for (int i = 1; i < 5; ++i)
            EXPECT_GT(pipe_capacity_for(c.profiles[i], 4096), pipe_capacity_for(c.profiles[i - 1], 4096))
                << c.rate << " profile " << i;
}

TEST(PipeCapacity, TheFiguresAt48000Hz) {
    const rate_config& c = *find_rate_config(48000);
    const long expected[5] = {8192, 16384, 32768, 65536, 131072};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pipe_capacity_for(c.profiles[i], 4096), expected[i]) << i;
}

// --low-latency: a quarter of the profile's, but never one page alone (a
// one-page pipe takes a write only once it is empty): at 48000 Hz 8, 8, 8,
// 16 and 32 KiB.
TEST(PipeCapacity, LowLatencyIsAQuarterAndAtLeastTwoPages) {
    const rate_config& c = *find_rate_config(48000);
    const long expected[5] = {8192, 8192, 8192, 16384, 32768};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pipe_capacity_for(c.profiles[i], 4096, true), expected[i]) << i;
    for (const rate_config& r : g_rate_configs)
        for (const latency_profile& p : r.profiles) {
            EXPECT_GE(pipe_capacity_for(p, 4096, true), 8192);
            EXPECT_LE(pipe_capacity_for(p, 4096, true), pipe_capacity_for(p, 4096));
        }
}

// The pipe holds the profile's frames (and the adaptive pipe four target
// fills, and a second of the stream at every rate: a writer's one-second
// block comes in one write) in the stream's own format: 4-byte samples take
// 8 bytes a frame.
TEST(PipeCapacity, HoldsTheFramesInTheStreamsFormat) {
    const rate_config& c = *find_rate_config(48000);
    for (const int frame_bytes : {4, 6, 8})
        for (const latency_profile& p : c.profiles) {
            const long plain = pipe_capacity_for(p, 4096, false, frame_bytes);
            EXPECT_GE(plain / frame_bytes, static_cast<long>(p.buffer_samples) * kPipeFramesPerBufferSample) << frame_bytes;
            EXPECT_LT(plain / 2 / frame_bytes, static_cast<long>(p.buffer_samples) * kPipeFramesPerBufferSample)
                << frame_bytes;
            const int32_t target = 20000;  // four of them: more than 64 KiB and under 1 MiB in every format
            EXPECT_GE(adaptive_pipe_capacity_for(p, target, 4096, frame_bytes, 48000) / frame_bytes, 4L * target) << frame_bytes;
        }
    for (const rate_config& r : g_rate_configs)
        for (const int frame_bytes : {4, 6, 8}) {
            const long bytes = adaptive_pipe_capacity_for(r.profiles[0], 720, 4096, frame_bytes, r.rate);
            EXPECT_GE(bytes, static_cast<long>(r.rate) * frame_bytes) << r.rate << " " << frame_bytes;
            EXPECT_LE(bytes, kAdaptivePipeMostBytes) << r.rate << " " << frame_bytes;
        }
}

TEST(PipeCapacity, NeverBelowOnePage) {
    const latency_profile tiny = {"tiny", 1, 1, 1.0};
    EXPECT_EQ(pipe_capacity_for(tiny, 4096), 4096);
    EXPECT_EQ(pipe_capacity_for(tiny, 65536), 65536);
}

TEST(PipeCapacity, AResizedPipeHasTheProfilesCapacity) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const latency_profile& lowest = find_rate_config(48000)->profiles[0];
    size_pipe_for_profile(fds[0], lowest);
    EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), pipe_capacity_for(lowest, sysconf(_SC_PAGESIZE)));
    close(fds[0]);
    close(fds[1]);
}

TEST(PipeCapacity, ANonPipeIsLeftAloneQuietly) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    size_pipe_for_profile(fd, find_rate_config(48000)->profiles[4]);
    size_pipe_for_profile(-1, find_rate_config(48000)->profiles[4]);
    close(fd);
}

}  // namespace
