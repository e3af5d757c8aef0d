// The driver node's cycle timing, on a virtual clock: the data loop's one
// timer and the events that wake it (the timer, a cycle's end, the device's
// takes) in the orders a loaded machine produces. Whatever woke the loop,
// the next cycle must start at its time (or as soon as the one before it
// has come back), and a cycle that never comes back is given up at the
// stall limit, not sooner and not later.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sources/graph_pacer.h"

namespace {

constexpr int64_t kPeriod = 1000;  // one cycle's time, virtual nanoseconds
constexpr int64_t kStall = 4300;

// The data loop as seen by the pacer: the one timer (0: not armed), the
// time of the last event, and the times cycles were started at.
struct loop_model {
    graph_pacer pacer;
    int64_t timer = 0;
    int64_t now = 0;
    std::vector<int64_t> started;

    // Completions PipeWire runs inside each trigger: none with clients whose
    // cycle is done in time; one when it finishes a cycle given up, or when
    // no client is linked (the node ends its own cycle at once).
    int inside_trigger = 0;
    void apply(const pace_step& step) {
        if (step.arm_timer_ns != 0) timer = step.arm_timer_ns;
        if (!step.start_cycle) return;
        started.push_back(now);
        for (int i = 0; i < inside_trigger; ++i) complete(now);
    }
    // A wake-up by something other than the timer (the device's take).
    void wake(int64_t at) {
        now = at;
        apply(pace_wake(pacer, now, kPeriod, kStall, false));
    }
    void cycle_done(int64_t at) {
        now = at;
        apply(pace_cycle_done(pacer, now));
    }
    // A completion as the node's process call takes it: whether its frames
    // were kept, in order.
    std::vector<bool> kept;
    void complete(int64_t at) {
        now = at;
        const completion c = pace_completion(pacer);
        kept.push_back(c.keep);
        if (c.cycle_end) apply(pace_cycle_done(pacer, now));
    }
    // Runs the timer if it is due by `until` (a timer armed for a time gone
    // by fires at once); true when it fired.
    bool run_timer(int64_t until) {
        if (timer == 0 || timer > until) return false;
        now = timer > now ? timer : now;
        timer = 0;
        pace_timer_fired(pacer);
        apply(pace_wake(pacer, now, kPeriod, kStall, false));
        return true;
    }
};

// A cycle that comes back early, with a wake-up from the device while it
// was under way: that wake-up set the timer to the stall limit, and the
// cycle's end must bring it back to the next cycle's time.
TEST(GraphPacer, AWakeDuringACycleDoesNotLoseTheNextCycle) {
    loop_model m;
    m.wake(0);  // the first take starts the clock
    ASSERT_EQ(m.started, std::vector<int64_t>{0});
    m.cycle_done(300);
    ASSERT_TRUE(m.run_timer(1000));  // the second cycle, on time
    m.wake(1100);                    // the device's take while it is under way
    m.cycle_done(1300);
    EXPECT_EQ(m.timer, 2000) << "after the cycle's end the timer must stand at the next cycle";
    ASSERT_TRUE(m.run_timer(2000));
    EXPECT_EQ(m.started, (std::vector<int64_t>{0, 1000, 2000}));
    EXPECT_EQ(m.pacer.stalls, 0u);
}

// The same over many cycles with the wake-ups at every phase: each cycle
// starts exactly one period after the one before.
TEST(GraphPacer, WakeUpsAtAnyPhaseKeepTheCadence) {
    for (const int64_t wake_at : {50, 299, 300, 301, 700, 999}) {
        loop_model m;
        m.wake(0);
        for (int cycle = 0; cycle < 50; ++cycle) {
            const int64_t start = m.started.back();
            if (wake_at < 300) m.wake(start + wake_at);  // while the cycle is under way
            m.cycle_done(start + 300);
            if (wake_at >= 300) m.wake(start + wake_at);
            ASSERT_TRUE(m.run_timer(start + kPeriod)) << "wake at " << wake_at << ", cycle " << cycle;
        }
        ASSERT_EQ(m.started.size(), 51u);
        for (size_t i = 1; i < m.started.size(); ++i)
            EXPECT_EQ(m.started[i] - m.started[i - 1], kPeriod) << "wake at " << wake_at << ", cycle " << i;
        EXPECT_EQ(m.pacer.stalls, 0u);
    }
}

// A cycle that runs past its successor's time: the successor starts as
// soon as it comes back, and the cadence goes on from its own time.
TEST(GraphPacer, ALateCycleLetsTheNextStartWhenItComesBack) {
    loop_model m;
    m.wake(0);
    ASSERT_TRUE(m.run_timer(1000));  // due, but the first cycle is still under way
    EXPECT_EQ(m.started.size(), 1u);
    m.cycle_done(1400);
    EXPECT_EQ(m.timer, 1000) << "due already: the timer fires at once";
    ASSERT_TRUE(m.run_timer(1400));
    EXPECT_EQ(m.started, (std::vector<int64_t>{0, 1400}));
    m.cycle_done(1500);
    ASSERT_TRUE(m.run_timer(2000));
    EXPECT_EQ(m.started.back(), 2000) << "the cadence keeps its times";
    EXPECT_EQ(m.pacer.stalls, 0u);
}

// A cycle that never comes back is given up at the stall limit and the
// next starts then; a wake-up before the limit does not give it up early.
TEST(GraphPacer, ALostCycleIsGivenUpAtTheStallLimit) {
    loop_model m;
    m.wake(0);
    ASSERT_TRUE(m.run_timer(1000));
    EXPECT_EQ(m.timer, kStall);
    m.wake(2000);
    EXPECT_EQ(m.started.size(), 1u);
    ASSERT_TRUE(m.run_timer(kStall));
    EXPECT_EQ(m.started, (std::vector<int64_t>{0, kStall}));
    EXPECT_EQ(m.pacer.stalls, 1u);
}

// A cycle given up is finished by PipeWire inside the next trigger: that
// completion is not the new cycle's end, so the new cycle stays under way
// and no third starts before it comes back. Neither it nor the two
// completions after it are played (the late clients' next cycle runs beside
// the node's take); the one after those is. A give-up among them starts the
// count again.
TEST(GraphPacer, ACycleGivenUpAndTheTwoAfterItAreNotPlayed) {
    loop_model m;
    m.wake(0);
    m.complete(300);
    ASSERT_TRUE(m.run_timer(1000));
    ASSERT_TRUE(m.run_timer(2000));  // due while the cycle is under way: the timer goes to its stall limit
    m.inside_trigger = 1;
    ASSERT_TRUE(m.run_timer(1000 + kStall));  // given up, finished inside the next one's trigger
    m.inside_trigger = 0;
    ASSERT_EQ(m.started, (std::vector<int64_t>{0, 1000, 1000 + kStall}));
    EXPECT_TRUE(m.pacer.cycle_pending) << "the abandoned cycle's completion ended the new one";
    ASSERT_TRUE(m.run_timer(1000 + kStall + kPeriod));  // the next cycle's time, the new one still under way
    m.wake(1000 + kStall + kPeriod + 10);
    EXPECT_EQ(m.started.size(), 3u) << "a cycle started while the new one was under way";
    EXPECT_EQ(m.timer, 1000 + 2 * kStall) << "the timer must wait for the new cycle's stall limit";
    m.complete(1000 + kStall + 2000);  // the new cycle back (its late clients with it)
    EXPECT_FALSE(m.pacer.cycle_pending);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.run_timer(m.now + kPeriod));
        m.complete(m.now + 100);
    }
    EXPECT_EQ(m.kept, (std::vector<bool>{true, false, false, false, true, true}));
    EXPECT_EQ(m.pacer.stalls, 1u);

    // Given up again one completion after a give-up: two more are discarded.
    loop_model again;
    again.wake(0);
    again.complete(100);
    ASSERT_TRUE(again.run_timer(kPeriod));
    ASSERT_TRUE(again.run_timer(2 * kPeriod));
    again.inside_trigger = 1;
    ASSERT_TRUE(again.run_timer(kPeriod + kStall));  // the second cycle given up
    again.inside_trigger = 0;
    again.complete(kPeriod + kStall + 100);  // the next: discarded, one left
    ASSERT_TRUE(again.run_timer(kStall + 2 * kPeriod));
    ASSERT_TRUE(again.run_timer(kStall + 3 * kPeriod));
    again.inside_trigger = 1;
    ASSERT_TRUE(again.run_timer(2 * kPeriod + 2 * kStall));  // given up too
    again.inside_trigger = 0;
    ASSERT_EQ(again.started.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        again.complete(again.now + 100);
        ASSERT_TRUE(again.run_timer(again.now + kPeriod));
    }
    EXPECT_EQ(again.kept, (std::vector<bool>{true, false, false, false, false, false, true}));
    EXPECT_EQ(again.pacer.stalls, 2u);
}

// A client that leaves the graph in the middle of a cycle leaves that cycle
// unfinished for good: it is given up one period after it started, not at
// the stall limit, and what PipeWire delivers for it (inside the next
// trigger) and every cycle after it is played, since no client of it is
// late. A departure whose cycle ends by itself changes nothing: a cycle
// late after it waits for the stall limit, and a give-up then discards.
TEST(GraphPacer, ACycleAClientLeftIsGivenUpAfterAPeriodAndNothingOfItIsDiscarded) {
    loop_model m;
    m.wake(0);
    m.complete(300);
    ASSERT_TRUE(m.run_timer(kPeriod));  // under way; a client leaves in it
    pace_client_left(m.pacer);
    m.wake(kPeriod + 200);  // the departure wakes the loop
    m.inside_trigger = 1;
    ASSERT_TRUE(m.run_timer(2 * kPeriod));  // given up, finished inside the next trigger
    m.inside_trigger = 0;
    EXPECT_EQ(m.started, (std::vector<int64_t>{0, kPeriod, 2 * kPeriod}))
        << "the cycle a client left must be given up one period after its start";
    EXPECT_TRUE(m.pacer.cycle_pending) << "the unfinished cycle's completion ended the new one";
    m.complete(2 * kPeriod + 300);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m.run_timer(m.now + kPeriod));
        m.complete(m.now + 100);
    }
    EXPECT_EQ(m.kept, std::vector<bool>(5, true));
    EXPECT_EQ(m.pacer.stalls, 0u) << "a cycle a client left is no stall";
    EXPECT_EQ(m.pacer.left_unfinished, 1u);

    loop_model ended;
    ended.wake(0);
    pace_client_left(ended.pacer);
    ended.complete(300);  // the cycle under way at the departure ends by itself
    ASSERT_TRUE(ended.run_timer(kPeriod));
    ASSERT_TRUE(ended.run_timer(2 * kPeriod));  // late: due while under way
    EXPECT_EQ(ended.timer, kPeriod + kStall) << "a late cycle after a departure waits for the stall limit";
    ended.inside_trigger = 1;
    ASSERT_TRUE(ended.run_timer(kPeriod + kStall));
    ended.inside_trigger = 0;
    ended.complete(ended.now + 300);
    EXPECT_EQ(ended.kept, (std::vector<bool>{true, false, false}));
}

// A graph with no client ends every cycle inside the node's trigger. A
// cycle left under way by a stop (the graph reconfigured under it) is given
// up at its stall limit as no late client's: the completion inside the next
// trigger is that cycle's end and is played, and the cadence goes on. One
// whose trigger was lost with no stop is taken for abandoned once, and the
// give-up after it is not (taking every such completion for the abandoned
// cycle's would leave each cycle to its stall limit for ever).
TEST(GraphPacer, AGraphWithNoClientIsNeverLeftToItsStallLimits) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "after a stop" : "no stop");
        loop_model m;
        m.inside_trigger = 1;
        m.wake(0);
        ASSERT_TRUE(m.run_timer(1000));
        m.inside_trigger = 0;  // the trigger of 2000 reaches a graph being reconfigured
        ASSERT_TRUE(m.run_timer(2000));
        ASSERT_TRUE(m.pacer.cycle_pending);
        if (stopped) pace_stop(m.pacer);
        m.inside_trigger = 1;
        m.wake(2500);  // the device takes again
        while (m.started.size() < 12) ASSERT_TRUE(m.run_timer(m.now + 2 * kStall));
        EXPECT_EQ(m.pacer.stalls, stopped ? 1u : 2u);
        for (size_t i = 8; i < m.started.size(); ++i) EXPECT_EQ(m.started[i] - m.started[i - 1], kPeriod) << i;
        if (stopped) {
            EXPECT_EQ(m.kept, std::vector<bool>(11, true));
        }
        EXPECT_TRUE(m.kept.back());
    }
}

// A stop right after a give-up (a rate switch, a cold spell) ends the
// discarding: the first cycle after it is played.
TEST(GraphPacer, AStopAfterAGiveUpDiscardsNothingAfterIt) {
    loop_model m;
    m.wake(0);
    m.complete(100);
    ASSERT_TRUE(m.run_timer(kPeriod));
    ASSERT_TRUE(m.run_timer(2 * kPeriod));
    m.inside_trigger = 1;
    ASSERT_TRUE(m.run_timer(kPeriod + kStall));  // given up, finished inside the next trigger
    m.inside_trigger = 0;
    m.complete(kPeriod + kStall + 100);  // discarded: one still to come
    pace_stop(m.pacer);
    m.wake(50000);
    m.complete(50100);
    EXPECT_EQ(m.kept, (std::vector<bool>{true, false, false, true}));
}

// A ring too full for another cycle lets the cycle's time pass without
// one; the timer still stands at the next.
TEST(GraphPacer, ASkippedCycleKeepsTheTimerGoing) {
    graph_pacer pacer;
    pace_step step = pace_wake(pacer, 0, kPeriod, kStall, true);
    EXPECT_FALSE(step.start_cycle);
    EXPECT_EQ(step.arm_timer_ns, kPeriod);
    pace_timer_fired(pacer);
    step = pace_wake(pacer, kPeriod, kPeriod, kStall, false);
    EXPECT_TRUE(step.start_cycle);
    EXPECT_EQ(step.arm_timer_ns, 2 * kPeriod);
}

// A stop (the device went cold) and a wake-up later start the cadence afresh.
TEST(GraphPacer, AColdStreamStartsAfreshOnTheNextWake) {
    loop_model m;
    m.wake(0);
    m.cycle_done(300);
    pace_stop(m.pacer);
    m.wake(50000);
    EXPECT_EQ(m.started, (std::vector<int64_t>{0, 50000}));
    EXPECT_EQ(m.timer, 51000);
}

}  // namespace
