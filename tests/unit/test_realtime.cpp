// Real-time scheduling is taken where permitted and reported truthfully;
// where it is refused, the thread goes on as it was.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <thread>

#include "realtime.h"

namespace {

TEST(Realtime, ThePolicyIsWhatEnterRealtimeReports) {
    realtime_result result;
    int policy = -1;
    sched_param param{};
    std::thread t([&] {
        result = enter_realtime();
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    t.join();
    if (result.locked) munlockall();
    if (result.fifo) {
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, kEventThreadPriority);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
    }
}

TEST(Realtime, AModestPriority) {
    EXPECT_GE(kEventThreadPriority, sched_get_priority_min(SCHED_FIFO));
    EXPECT_LT(kEventThreadPriority, 50);
}

}  // namespace
