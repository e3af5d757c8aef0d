// Real-time scheduling is taken where permitted and reported as the kernel
// reads it back; where it is refused, the thread goes on as it was. Only
// the threads asked for are real-time: one they start is not.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/realtime.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their runtimes ignore mlock
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang is asked through __has_feature, in an #if of its own because a preprocessor without it
// could not parse the call.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Passes whether or not the machine grants real-time scheduling: the report is compared with the
// kernel's answer first, then the checks split by outcome. The work runs in a thread of its own,
// so the test runner's thread keeps its scheduling.
TEST(Realtime, WhatIsReportedIsWhatTheThreadRunsAtAndItsChildrenAreNotRealtime) {
    thread_realtime result;
    int policy = -1, child_policy = -1;
    sched_param param{};
    // The kernel's word (glibc's pthread_getschedparam may answer from what
    // it noted at pthread_create), without the reset-on-fork flag.
    std::thread t([&] {
        result = make_thread_realtime(current_thread_id(), kEventThreadPriority);
        // Linux returns the flag or'ed into the policy, so unmasked it would never equal a plain
        // SCHED_FIFO or SCHED_RR. The 0 means the calling thread, so this has to run inside t.
        policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        sched_getparam(0, &param);
        // Started only after its parent was changed, since a new thread takes over its creator's
        // policy unless reset-on-fork is set.
        std::thread child([&] { child_policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; });
        child.join();
    });
    t.join();
    EXPECT_EQ(result.policy, policy);
    EXPECT_EQ(child_policy, SCHED_OTHER) << "a thread started by a real-time one inherited it";
    if (is_realtime(result)) {
        EXPECT_EQ(param.sched_priority, kEventThreadPriority);
        // Exactly one route may be reported: either the direct request succeeded (error 0), or it
        // failed and RTKit stepped in, in which case the direct error is kept.
        EXPECT_EQ(result.direct_error == 0, !result.through_rtkit);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        // A refusal has to explain both attempts, the direct one by its errno and RTKit's by a
        // text.
        EXPECT_NE(result.direct_error, 0);
        EXPECT_STRNE(result.rtkit_why, "");
    }
}

TEST(Realtime, AModestPriority) {
    EXPECT_GE(kEventThreadPriority, sched_get_priority_min(SCHED_FIFO));
    // Linux runs threaded interrupt handlers at 50 by default; a priority below that lets them
    // preempt this thread.
    EXPECT_LT(kEventThreadPriority, 50);
    EXPECT_LE(kEventThreadPriority, 20) << "above RTKit's usual maximum";
}

// A thread started with these attributes gets the small stack.
TEST(Realtime, SmallStackAttributesGiveTheThreadThatStack) {
    pthread_attr_t attr;
    ASSERT_TRUE(small_stack_attributes(attr));
    size_t stack_size = 0;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes; the
    // result goes out through the argument. If the attributes cannot be read, stack_size stays 0
    // and the comparison below fails.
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
    // Three 4 KiB pages and a bit, entered at offset 5, so neither end of the region lies on a
    // page boundary.
    std::vector<uint8_t> data(3 * 4096 + 123);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    fault_in(data.data() + 5, data.size() - 5);
    // Locks are not counted, so one munlock over the whole vector undoes whatever was locked. Its
    // result is ignored because locking may have been refused.
    munlock(data.data(), data.size());
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 31 + 7)) << i;
}

// Only what is asked for is locked, where locking is allowed: a region and
// a thread's stack add about their size to VmLck, no more.
TEST(Realtime, OnlyTheRegionsAskedForAreLocked) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime ignores mlock";
    std::vector<uint8_t> data(256 * 1024);
    // Only differences are compared, as the process may already hold locked memory.
    const size_t before = locked_memory_kib();
    fault_in(data.data(), data.size());
    const size_t with_region = locked_memory_kib();
    // An unchanged count means the lock was refused, which is a limit of the machine and not a
    // failure.
    if (with_region == before) GTEST_SKIP() << "memory cannot be locked here";
    EXPECT_GE(with_region - before, 256u);
    // Whole pages are locked: with 4 KiB pages an unaligned 256 KiB touches 65 of them, 260 KiB,
    // and the bound leaves one page more.
    EXPECT_LE(with_region - before, 264u);
    size_t with_stack = 0;
    std::thread t([&] {
        lock_thread_stack();
        // Read inside the thread, while its stack is certainly still mapped; after the join the
        // locked pages may be gone from the count.
        with_stack = locked_memory_kib();
    });
    t.join();
    EXPECT_GE(with_stack - with_region, kEventStackFaultInBytes / 1024);
    EXPECT_LE(with_stack - with_region, kEventStackFaultInBytes / 1024 + 16);
    munlock(data.data(), data.size());
}

}  // namespace

TEST(Realtime, TheStartOfStreamingSaysWhatWasObtainedOrWhyNot) {
    thread_realtime fifo;
    fifo.tid = 100;
    fifo.policy = SCHED_FIFO;
    fifo.priority = 10;
    thread_realtime rtkit = fifo;
    rtkit.policy = SCHED_RR;
    rtkit.through_rtkit = true;
    // Obtained through RTKit after a direct refusal: this error must not turn the line into a
    // refusal.
    rtkit.direct_error = EPERM;
    thread_realtime refused;
    refused.tid = 101;
    refused.direct_error = EPERM;
    std::strcpy(refused.rtkit_why, "ServiceUnknown");
    thread_realtime refused_otherwise = refused;
    std::strcpy(refused_otherwise.rtkit_why, "AccessDenied");
    // A thread left at its defaults is not mentioned in the line at all, neither as obtained nor
    // as refused.
    const thread_realtime none;
    struct line_case {
        thread_realtime event, data;
        int lock_error;
        const char* expected;
    };
    // Ends the line only when a thread was refused; the two successful cases stop after the memory
    // figure.
    const char* advice = "; a loaded machine may cause dropouts (README, \"Real-time scheduling\").\n";
    // A null expected text means the one at the same index in expected_refusals, which is joined
    // with the advice at run time. Two threads refused for the same reasons share one phrase; a
    // different RTKit reason gives each its own. A lock error takes the place of the locked size.
    const line_case cases[] = {
        {fifo, none, 0, "Real-time: USB event thread at SCHED_FIFO priority 10; memory locked: 300 KiB.\n"},
        {rtkit, rtkit, 0,
         "Real-time: USB event thread at SCHED_RR priority 10 through RTKit, PipeWire data thread at SCHED_RR "
         "priority 10 through RTKit; memory locked: 300 KiB.\n"},
        {refused, none, 0, nullptr},
        {refused, refused, 0, nullptr},
        {fifo, refused, EPERM, nullptr},
        {refused, refused_otherwise, 0, nullptr},
    };
    // Must stay in step with cases; the two empty entries only hold the places of the cases that
    // carry their own text.
    const std::string expected_refusals[] = {
        "",
        "",
        std::string("Real-time: USB event thread refused (SCHED_FIFO: Operation not permitted; RTKit: "
                    "ServiceUnknown); memory locked: 300 KiB") + advice,
        std::string("Real-time: USB event thread and PipeWire data thread refused (SCHED_FIFO: Operation not "
                    "permitted; RTKit: ServiceUnknown); memory locked: 300 KiB") + advice,
        std::string("Real-time: USB event thread at SCHED_FIFO priority 10, PipeWire data thread refused "
                    "(SCHED_FIFO: Operation not permitted; RTKit: ServiceUnknown); "
                    "memory lock refused (Operation not permitted)") + advice,
        std::string("Real-time: USB event thread refused (SCHED_FIFO: Operation not permitted; RTKit: "
                    "ServiceUnknown), PipeWire data thread refused (SCHED_FIFO: "
                    "Operation not permitted; RTKit: AccessDenied); memory locked: "
                    "300 KiB") + advice,
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        realtime_result result;
        result.event = cases[i].event;
        result.data = cases[i].data;
        result.lock_error = cases[i].lock_error;
        result.locked_kib = 300;
        char text[512];
        describe_realtime(text, sizeof text, result);
        EXPECT_EQ(std::string(text), cases[i].expected != nullptr ? cases[i].expected : expected_refusals[i]) << i;
    }
}
