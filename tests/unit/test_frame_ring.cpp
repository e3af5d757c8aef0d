// The ring of frame counts: fill level across the wrap, pushes that are
// never refused and the overrun they count, pops that fall back to the
// nominal count on an empty ring.
#include <gtest/gtest.h>

#include "stream/frame_ring.h"
#include "stream/rate_tables.h"

namespace {

// Eight different counts, so one stored in the wrong slot or popped out of turn shows up in the
// comparisons.
constexpr int32_t kRow[kPatternLength] = {1, 2, 3, 4, 5, 6, 7, 8};

class FrameRing : public ::testing::Test {
protected:
    void SetUp() override { clear_stream_state(state); }

    // Moves only the two indices; the stored counts and the overrun and underrun counters stay as
    // they were.
    void place(uint32_t read, uint32_t write) {
        state.ring_read = read;
        state.ring_write = write;
    }

    stream_state state;
};

TEST_F(FrameRing, FreshRecordIsEmpty) {
    EXPECT_TRUE(ring_empty(state));
    EXPECT_EQ(ring_fill_level(state), 0u);
}

struct fill_case {
    uint32_t read, write, fill;
};

TEST_F(FrameRing, FillLevelWrapsAtTheRingSize) {
    // The fill is write minus read, modulo 128: read 120 and write 8 give -112 + 128 = 16. Equal
    // indices mean empty, so 127 is the largest fill that can be told apart.
    const fill_case cases[] = {
        {0, 0, 0}, {0, 5, 5}, {120, 8, 16}, {127, 0, 1}, {1, 0, 127}, {64, 63, 127}, {100, 100, 0},
    };
    for (const fill_case& c : cases) {
        place(c.read, c.write);
        EXPECT_EQ(ring_fill_level(state), c.fill) << "read " << c.read << " write " << c.write;
        EXPECT_EQ(ring_empty(state), c.fill == 0) << "read " << c.read << " write " << c.write;
    }
}

struct push_case {
    uint32_t fill_before;
    uint64_t overruns;
    uint32_t fill_after;
};

TEST_F(FrameRing, PushCountsAnOverrunAbove112AndIsNeverRefused) {
    // The overrun is judged by the fill before the push: 112 passes, 113 counts. The indices
    // advance regardless, so 120 + 8 = 128 reads as 0 and 127 + 8 = 135 reads as 7.
    const push_case cases[] = {
        {0, 0, 8}, {111, 0, 119}, {112, 0, 120}, {113, 1, 121}, {119, 1, 127}, {120, 1, 0}, {127, 1, 7},
    };
    for (const push_case& c : cases) {
        clear_stream_state(state);
        place(50, (50 + c.fill_before) & kRingMask);
        const uint32_t start = state.ring_write;
        ring_push_row(state, kRow);
        EXPECT_EQ(state.overruns, c.overruns) << "fill " << c.fill_before;
        EXPECT_EQ(ring_fill_level(state), c.fill_after) << "fill " << c.fill_before;
        // The row must be stored whole even on an overrun; from a fill of 127 its last seven
        // counts replace the oldest unread ones.
        for (uint32_t j = 0; j < kPatternLength; ++j)
            EXPECT_EQ(state.frames_ring[(start + j) & kRingMask], kRow[j]) << "fill " << c.fill_before;
    }
}

TEST_F(FrameRing, PushWritesAcrossTheTopOfTheArray) {
    place(120, 124);
    ring_push_row(state, kRow);
    EXPECT_EQ(state.ring_write, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(state.frames_ring[124 + i], kRow[i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(state.frames_ring[i], kRow[4 + i]);
}

TEST_F(FrameRing, SixteenPushesIntoAnEmptyRingReadEmptyWithOneOverrun) {
    // Push 15 finds 14 * 8 = 112 queued and is not counted; push 16 finds 120, is counted, and
    // brings write back onto read.
    for (int push = 1; push <= 16; ++push) {
        ring_push_row(state, kRow);
        EXPECT_EQ(state.overruns, push == 16 ? 1u : 0u) << "push " << push;
    }
    EXPECT_EQ(state.ring_write, state.ring_read);
    EXPECT_TRUE(ring_empty(state));
}

TEST_F(FrameRing, PopTakesCountsInOrderThenFallsBackToNominal) {
    // Starting at 126 makes the eight pops cross the top: slots 126, 127, then 0 to 5, leaving
    // read at 6.
    place(126, 126);
    ring_push_row(state, kRow);
    for (int j = 0; j < kPatternLength; ++j) EXPECT_EQ(ring_pop_count(state, 6), kRow[j]) << "pop " << j;
    EXPECT_EQ(state.ring_read, 6u);
    EXPECT_EQ(state.underruns, 0u);

    // Two different nominal counts show that the fallback is the caller's argument. Read must not
    // move on an empty ring, or it would pass write and the ring would seem nearly full.
    EXPECT_EQ(ring_pop_count(state, 6), 6);
    EXPECT_EQ(ring_pop_count(state, 11), 11);
    EXPECT_EQ(state.underruns, 2u);
    EXPECT_EQ(state.ring_read, 6u);
}

}  // namespace
