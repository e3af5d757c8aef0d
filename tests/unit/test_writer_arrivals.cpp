// Where the writer stands between its writes: what the looks at the pipe
// learn from the frames that appear, on a simulated timeline.
#include <gtest/gtest.h>

#include "sources/writer_arrivals.h"

namespace {

constexpr int64_t kMs = 1000000;

TEST(WriterArrivals, CountsTheFramesMadeSinceTheLastWriteUpToABlock) {
    writer_arrivals a;
    arrivals_init(a, 48000);
    // The first look finds a backlog: it is no block, and no write time.
    arrivals_look(a, 6000, 1 * kMs);
    EXPECT_EQ(a.largest_block, 0);
    EXPECT_EQ(arrivals_unwritten(a, 3 * kMs), 0);
    // The reader takes 240 frames; that is no write either.
    arrivals_taken(a, 240);
    arrivals_look(a, 5760, 2 * kMs);
    EXPECT_EQ(a.largest_block, 0);
    // A block of 480 frames lands between two looks 2 ms apart.
    arrivals_look(a, (5760 + 480), 4 * kMs);
    EXPECT_EQ(a.largest_block, 480);
    // 5 ms later the writer has made 240 more frames it has not written;
    // 20 ms later, no more than its block (it may have stopped).
    EXPECT_EQ(arrivals_unwritten(a, 9 * kMs), 240);
    EXPECT_EQ(arrivals_unwritten(a, 24 * kMs), 480);
    // The next write starts the count again.
    arrivals_look(a, (5760 + 960), 14 * kMs);
    EXPECT_EQ(arrivals_unwritten(a, 14 * kMs), 0);
    EXPECT_EQ(arrivals_unwritten(a, 15 * kMs), 48);
    EXPECT_EQ(a.largest_block, 480);
    EXPECT_EQ(arrivals_rhythm(a), 480);
}

// A writer whose writes come late (ffmpeg -re polls every 10 ms) holds
// back more than its block: its rhythm is the longest wait between writes,
// and a pause longer than a rhythm is not one.
TEST(WriterArrivals, TheRhythmIsTheLongestWaitBetweenWrites) {
    writer_arrivals a;
    arrivals_init(a, 48000);
    arrivals_look(a, 0, 1 * kMs);
    int64_t frames = 0;
    const int at_ms[] = {3, 24, 55, 76};  // blocks of 1024 frames (21.3 ms), one 10 ms late
    for (int ms : at_ms) {
        arrivals_look(a, frames, (ms - 1) * kMs);
        frames += 1024;
        arrivals_look(a, frames, ms * kMs);
    }
    EXPECT_EQ(a.largest_block, 1024);
    EXPECT_EQ(arrivals_rhythm(a), 31 * 48);
    EXPECT_EQ(arrivals_unwritten(a, 100 * kMs), 24 * 48);
    EXPECT_EQ(arrivals_unwritten(a, 110 * kMs), 31 * 48);
    // Half a second without a write, then one: a pause.
    arrivals_look(a, frames, 575 * kMs);
    arrivals_look(a, frames + 1024, 576 * kMs);
    EXPECT_EQ(arrivals_rhythm(a), 31 * 48);
}

TEST(WriterArrivals, WhatPiledUpWhileTheLooksStoppedIsNoBlock) {
    writer_arrivals a;
    arrivals_init(a, 48000);
    arrivals_look(a, 0, 1 * kMs);
    arrivals_look(a, 240, 3 * kMs);
    EXPECT_EQ(a.largest_block, 240);
    // The event thread held up for 50 ms: 2400 frames at once.
    arrivals_look(a, 2640, 53 * kMs);
    EXPECT_EQ(a.largest_block, 240);
    EXPECT_EQ(arrivals_unwritten(a, 53 * kMs), 0);
    // More taken than was known (a header read past the count): no write,
    // the last one is still the one at 53 ms.
    arrivals_taken(a, 5000);
    arrivals_look(a, 0, 55 * kMs);
    arrivals_look(a, 0, 57 * kMs);
    EXPECT_EQ(arrivals_unwritten(a, 57 * kMs), 192);
}

}  // namespace
