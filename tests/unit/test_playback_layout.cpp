// The playback layout: what each profile starts with, with and without
// --low-latency, and the widening: a completion that comes so late that the
// queue nearly ran dry widens it by one transfer; completions on time (or
// on a bus whose clock drifts against the host's) never do, and nothing
// ever narrows it again.
#include <gtest/gtest.h>

#include <cstdint>

#include "stream/playback_layout.h"

namespace {

constexpr int64_t kMs = 1000000;

TEST(PlaybackLayout, WithoutTheOptionEveryProfileStreamsFourTransfersOfFortyPackets) {
    for (int profile = 0; profile < 5; ++profile) {
        const playback_layout l = choose_playback_layout(profile, false);
        EXPECT_EQ(l.packets, 40);
        EXPECT_EQ(l.transfers, 4);
        EXPECT_EQ(l.most_transfers, 4);
        EXPECT_FALSE(l.widens);
    }
}

// Fewer packets a transfer and less in flight at the low profiles; the
// widest it may grow to never queues more than the default 20 ms.
TEST(PlaybackLayout, LowLatencyFollowsTheProfile) {
    struct row {
        int packets, transfers, most;
        double queued_ms, latency_ms_48k;
    };
    const row rows[5] = {
        {8, 4, 20, 4.0, 4.5}, {8, 6, 20, 6.0, 6.5}, {16, 4, 10, 8.0, 8.0}, {24, 4, 6, 12.0, 11.5}, {40, 4, 4, 20.0, 18.5},
    };
    for (int profile = 0; profile < 5; ++profile) {
        const playback_layout l = choose_playback_layout(profile, true);
        const row& r = rows[profile];
        EXPECT_EQ(l.packets, r.packets) << profile;
        EXPECT_EQ(l.transfers, r.transfers) << profile;
        EXPECT_EQ(l.most_transfers, r.most) << profile;
        EXPECT_TRUE(l.widens);
        EXPECT_LE(l.most_transfers, kMostPlaybackTransfers);
        EXPECT_LE(l.packets * l.most_transfers, 160) << profile;
        EXPECT_DOUBLE_EQ(transfer_ns(l) * l.transfers / 1e6, r.queued_ms) << profile;
        EXPECT_EQ(queued_frames(l, 6), l.packets * l.transfers * 6);
        EXPECT_DOUBLE_EQ(playback_latency_frames(l, 48000) / 48.0, r.latency_ms_48k) << profile;
    }
}

// Completions every transfer's time, seen `late_ns` after the schedule.
struct timeline {
    queue_clock clock{};
    playback_layout layout = choose_playback_layout(0, true);  // 4 x 1 ms
    int64_t t = 5 * kMs;
    int widenings = 0;

    int64_t complete(int64_t late_ns = 0, int64_t period_ns = -1) {
        t += period_ns < 0 ? transfer_ns(layout) : period_ns;
        const int64_t left = note_playback_completion(clock, layout, t + late_ns);
        if (widen_after_completion(clock, layout, left)) ++widenings;
        return left;
    }
};

TEST(PlaybackLayout, OnTimeCompletionsLeaveTheQueueAsItIs) {
    timeline tl;
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(tl.complete(), 3 * kMs) << i;
    EXPECT_EQ(tl.layout.transfers, 4);
    EXPECT_EQ(tl.widenings, 0);
}

// With 4 transfers of 1 ms, 3 ms are left after an on-time completion; one
// seen more than 1 ms late leaves less than a transfer and the scheduling
// margin: one step wider, said once. Lateness the queue can absorb widens
// nothing.
TEST(PlaybackLayout, ALateCompletionWidensByOneTransferAndNothingNarrowsIt) {
    timeline tl;
    for (int i = 0; i < 100; ++i) tl.complete();
    EXPECT_EQ(tl.complete(900000), 3 * kMs - 900000);
    EXPECT_EQ(tl.layout.transfers, 4);
    // The ones queued behind the late one come back at once.
    for (int i = 0; i < 3; ++i) tl.complete(0);
    EXPECT_EQ(tl.complete(1500000), 3 * kMs - 1500000);
    EXPECT_EQ(tl.layout.transfers, 5);
    EXPECT_EQ(tl.widenings, 1);
    // Now 4 ms are left after each completion on time, and it stays so.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(tl.complete(), 4 * kMs) << i;
    EXPECT_EQ(tl.layout.transfers, 5);
    // The same lateness again is absorbed by the wider queue.
    tl.complete(1500000);
    EXPECT_EQ(tl.layout.transfers, 5);
    // Worse widens again.
    tl.complete(2500000);
    EXPECT_EQ(tl.layout.transfers, 6);
    EXPECT_EQ(tl.widenings, 2);
}

TEST(PlaybackLayout, NeverWiderThanItsSlotsNorWithoutTheOption) {
    timeline tl;
    // A machine far too slow for any layout: now and then 30 ms late.
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < tl.layout.transfers + 2; ++j) tl.complete();
        tl.complete(30 * kMs);
    }
    EXPECT_EQ(tl.layout.transfers, tl.layout.most_transfers);
    EXPECT_EQ(tl.widenings, tl.layout.most_transfers - 4);
    playback_layout plain = choose_playback_layout(0, false);
    queue_clock clock{};
    note_playback_completion(clock, plain, 0);
    EXPECT_FALSE(widen_after_completion(clock, plain, note_playback_completion(clock, plain, 100 * kMs)));
    EXPECT_EQ(plain.transfers, 4);
}

// A queue that ran dry: the transfers resubmitted behind the gap play on a
// new schedule, later than the old one; once they are back it is learnt
// again, so the gap itself does not read as lateness for ever after.
TEST(PlaybackLayout, AfterTheQueueRanDryTheScheduleIsLearntAgain) {
    timeline tl;
    for (int i = 0; i < 50; ++i) tl.complete();
    EXPECT_LT(tl.complete(7 * kMs), 0);
    EXPECT_EQ(tl.layout.transfers, 5);
    // The rest of the old schedule, then the new one 7 ms later than it.
    for (int i = 0; i < 3; ++i) tl.complete(7 * kMs, 0);
    for (int i = 0; i < 10000; ++i) tl.complete(7 * kMs);
    EXPECT_EQ(tl.layout.transfers, 5);
    EXPECT_EQ(tl.widenings, 1);
    // So too for a queue that never widens (the default 4 x 5 ms): what is
    // left ahead is read against the new schedule, not the old one, so the
    // writer's clock reads a dry queue's gap as a gap, not as lateness.
    timeline plain;
    plain.layout = choose_playback_layout(2, false);
    for (int i = 0; i < 50; ++i) plain.complete();
    EXPECT_LT(plain.complete(30 * kMs), 0);
    for (int i = 0; i < 3; ++i) plain.complete(30 * kMs, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(plain.complete(30 * kMs), 15 * kMs) << i;
}

// The bus's clock against the host's: a bus 150 ppm slow makes each
// completion a little later than the schedule learnt, a fast one a little
// earlier; over ten minutes of 1 ms transfers neither widens anything.
TEST(PlaybackLayout, ABusClockThatDriftsAgainstTheHostsIsNotLateness) {
    for (const int64_t ppm : {150, -150}) {
        timeline tl;
        const int64_t period = transfer_ns(tl.layout) * (1000000 + ppm) / 1000000;
        for (int i = 0; i < 600000; ++i) tl.complete(0, period);
        EXPECT_EQ(tl.widenings, 0) << ppm << " ppm";
        EXPECT_GT(tl.complete(0, period), 3 * kMs - 200000) << ppm << " ppm";
    }
}

}  // namespace
