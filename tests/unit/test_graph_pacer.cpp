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

    void apply(const pace_step& step) {
        if (step.start_cycle) started.push_back(now);
        if (step.arm_timer_ns != 0) timer = step.arm_timer_ns;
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
