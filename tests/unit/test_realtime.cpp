// Real-time scheduling is taken where permitted and reported truthfully;
// where it is refused, the thread goes on as it was.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/realtime.h"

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
    EXPECT_FALSE(result.on_fault && !result.locked);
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

// The lock asks for pages as they are touched first; a kernel without
// MCL_ONFAULT refuses it as unknown, and then, only then, everything is
// locked at once.
std::vector<int> g_lock_calls;
int g_lock_refusal = 0;  // errno for a request with MCL_ONFAULT (0: granted)
int g_plain_refusal = 0;  // errno for one without

int fake_lock_all(int flags) {
    g_lock_calls.push_back(flags);
    const int refusal = (flags & MCL_ONFAULT) != 0 ? g_lock_refusal : g_plain_refusal;
    if (refusal == 0) return 0;
    errno = refusal;
    return -1;
}

TEST(Realtime, LocksOnFaultAndFallsBackOnlyWhereTheKernelDoesNotKnowIt) {
    struct lock_case {
        const char* name;
        int on_fault_refusal, plain_refusal;
        std::vector<int> calls;
        bool locked, on_fault;
    };
    const int future = MCL_CURRENT | MCL_FUTURE;
    const lock_case cases[] = {
        {"granted", 0, 0, {future | MCL_ONFAULT}, true, true},
        {"older kernel", EINVAL, 0, {future | MCL_ONFAULT, future}, true, false},
        {"older kernel, over the limit", EINVAL, ENOMEM, {future | MCL_ONFAULT, future}, false, false},
        {"no privilege", EPERM, 0, {future | MCL_ONFAULT}, false, false},
        {"over the limit", ENOMEM, 0, {future | MCL_ONFAULT}, false, false},
    };
    for (const lock_case& c : cases) {
        g_lock_calls.clear();
        g_lock_refusal = c.on_fault_refusal;
        g_plain_refusal = c.plain_refusal;
        realtime_result result;
        lock_memory(result, fake_lock_all);
        EXPECT_EQ(g_lock_calls, c.calls) << c.name;
        EXPECT_EQ(result.locked, c.locked) << c.name;
        EXPECT_EQ(result.on_fault, c.on_fault) << c.name;
    }
}

// A thread started with these attributes gets the small stack.
TEST(Realtime, SmallStackAttributesGiveTheThreadThatStack) {
    pthread_attr_t attr;
    ASSERT_TRUE(small_stack_attributes(attr));
    size_t stack_size = 0;
    auto body = [](void* out) -> void* {
        pthread_attr_t self;
        if (pthread_getattr_np(pthread_self(), &self) == 0) {
            pthread_attr_getstacksize(&self, static_cast<size_t*>(out));
            pthread_attr_destroy(&self);
        }
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &stack_size), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(stack_size, kThreadStackBytes);
    EXPECT_LE(kThreadStackBytes, size_t{1} << 20);
}

TEST(Realtime, FaultInLeavesTheBytesAsTheyWere) {
    std::vector<uint8_t> data(3 * 4096 + 123);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    fault_in(data.data() + 5, data.size() - 5);
    munlockall();
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 31 + 7)) << i;
}

}  // namespace

TEST(Realtime, TheStartOfStreamingSaysWhatWasObtainedOrWhyNot) {
    struct line_case {
        realtime_result result;
        const char* expected;
    };
    realtime_result granted;
    granted.fifo = granted.locked = granted.on_fault = granted.lock_tried = true;
    realtime_result unlocked_build = granted;
    unlocked_build.locked = unlocked_build.on_fault = unlocked_build.lock_tried = false;
    realtime_result refused;
    refused.fifo_error = EPERM;
    refused.lock_tried = true;
    refused.lock_error = ENOMEM;
    realtime_result half = granted;
    half.locked = false;
    half.lock_error = EPERM;
    const line_case cases[] = {
        {granted, "Real-time: USB event thread at SCHED_FIFO priority 10, memory locked.\n"},
        {unlocked_build, "Real-time: USB event thread at SCHED_FIFO priority 10.\n"},
        {refused,
         "Real-time: scheduling refused (Operation not permitted), memory lock refused (Cannot allocate memory); "
         "a loaded machine may cause dropouts without them (README, \"Real-time scheduling\", says how "
         "to allow them).\n"},
        {half,
         "Real-time: scheduling granted, memory lock refused (Operation not permitted); a loaded "
         "machine may cause dropouts without them (README, \"Real-time scheduling\", says how to allow them).\n"},
    };
    for (const line_case& c : cases) {
        char text[256];
        describe_realtime(text, sizeof text, c.result);
        EXPECT_EQ(std::string(text), c.expected);
    }
}
