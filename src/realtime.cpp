/*
 * Asks for SCHED_FIFO for the calling thread, then for a lock on the whole process's memory, each
 * tried whatever became of the other.
 */
#include "realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMayLockMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMayLockMemory = false;
#else
constexpr bool kMayLockMemory = true;
#endif
#else
constexpr bool kMayLockMemory = true;
#endif

}  // namespace

realtime_result enter_realtime() {
    realtime_result result;
    sched_param param{};
    param.sched_priority = kEventThreadPriority;
    result.fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    // Where locking is compiled out, `locked` keeps its default of false, just as after a refusal.
    if (kMayLockMemory) result.locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    return result;
}
