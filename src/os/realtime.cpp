#include "os/realtime.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>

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

#ifndef MCL_ONFAULT
#define MCL_ONFAULT 4  // Linux 4.4 and later
#endif

// Writes every page of the deepest kEventStackFaultInBytes below the
// caller's frame. Not inlined, so that the array lies below the caller.
__attribute__((noinline)) void touch_stack() {
    volatile unsigned char depth[kEventStackFaultInBytes];
    for (size_t i = 0; i < sizeof depth; i += 1024) depth[i] = 0;
}

}  // namespace

void lock_memory(realtime_result& result, int (*lock_all)(int flags)) {
    result.locked = result.on_fault = false;
    if (lock_all(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
        result.locked = result.on_fault = true;
        return;
    }
    if (errno == EINVAL) result.locked = lock_all(MCL_CURRENT | MCL_FUTURE) == 0;
    if (!result.locked) result.lock_error = errno;
}

void describe_realtime(char* out, size_t size, const realtime_result& r) {
    if (r.fifo && (r.locked || !r.lock_tried)) {
        std::snprintf(out, size, "Real-time: USB event thread at SCHED_FIFO priority %d%s.\n", kEventThreadPriority,
                      r.locked ? ", memory locked" : "");
        return;
    }
    char fifo[96] = "granted", lock[96] = "granted";
    if (!r.fifo) std::snprintf(fifo, sizeof fifo, "refused (%s)", std::strerror(r.fifo_error));
    if (!r.lock_tried)
        std::snprintf(lock, sizeof lock, "not tried");
    else if (!r.locked)
        std::snprintf(lock, sizeof lock, "refused (%s)", std::strerror(r.lock_error));
    std::snprintf(out, size,
                  "Real-time: scheduling %s, memory lock %s; a loaded machine may cause dropouts "
                  "without them (README, \"Real-time scheduling\", says how to allow them).\n",
                  fifo, lock);
}

realtime_result enter_realtime() {
    realtime_result result;
    sched_param param{};
    param.sched_priority = kEventThreadPriority;
    result.fifo_error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    result.fifo = result.fifo_error == 0;
    result.lock_tried = kMayLockMemory;
    if (kMayLockMemory) lock_memory(result, mlockall);
    touch_stack();
    return result;
}

void leave_realtime() {
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void fault_in(const void* start, size_t bytes) {
    if (bytes == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(start) + bytes;
    // mlock populates the pages (writable private ones as written to, so no
    // copy-on-write fault is left either). Where locking is not permitted,
    // touching each page by a read-and-write of the same byte does.
    if (kMayLockMemory && mlock(reinterpret_cast<const void*>(first), end - first) == 0) return;
    volatile unsigned char* p = static_cast<volatile unsigned char*>(const_cast<void*>(start));
    for (uintptr_t at = reinterpret_cast<uintptr_t>(start); at < end; at = (at & ~(page - 1)) + page) {
        const size_t i = at - reinterpret_cast<uintptr_t>(start);
        p[i] = p[i];
    }
}

bool small_stack_attributes(pthread_attr_t& attr) {
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    return true;
}
