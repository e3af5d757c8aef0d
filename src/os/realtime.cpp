/*
 * Asks for real-time scheduling and locked memory, and words the outcome as one line.
 * enter_realtime handles the calling thread and an optional second one, then locks the caller's
 * stack and takes the memory figures. A refusal stops nothing: it is recorded in the result, and
 * the first mlock error goes into a process-wide atomic that measure_locked_memory copies. Memory
 * passed to fault_in after that measurement shows in the line only if it is measured again.
 */
#include "os/realtime.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/rtkit.h"

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace {

// The first lock the kernel refused (errno), for the start-of-streaming line.
std::atomic<int> g_lock_error{0};

// Writes every page of the deepest kEventStackFaultInBytes below the
// caller's frame and returns the lowest address written. Not inlined, so
// that the array lies below the caller.
__attribute__((noinline)) uintptr_t touch_stack() {
    volatile unsigned char depth[kEventStackFaultInBytes];
    // The step of 1024 is below the smallest usual page (4096), so no page is skipped. The write
    // after the loop covers a tail the step misses: in a 2500-byte array the loop ends at 2048,
    // and a page starting at byte 2300 would stay untouched.
    for (size_t i = 0; i < sizeof depth; i += 1024) depth[i] = 0;
    depth[sizeof depth - 1] = 0;
    // Only the address is wanted, never what lies there once this returns.
    volatile uintptr_t lowest = reinterpret_cast<uintptr_t>(&depth[0]);
    return lowest;
}

// Asks the kernel what the thread really has instead of relying on the request's return value. If
// a query fails, policy and priority keep their defaults.
thread_realtime read_back(pid_t tid) {
    thread_realtime t;
    t.tid = tid;
    const int policy = sched_getscheduler(tid);
    sched_param param{};
    if (policy >= 0 && sched_getparam(tid, &param) == 0) {
        // The kernel reports the reset-on-fork flag inside the policy, so 0x40000001 has to become
        // 1 before it compares equal to SCHED_FIFO.
        t.policy = policy & ~SCHED_RESET_ON_FORK;
        t.priority = param.sched_priority;
    }
    return t;
}

// Whatever is not SCHED_RR reads as SCHED_FIFO, so this is meant only for threads that passed
// is_realtime.
const char* policy_name(int policy) { return policy == SCHED_RR ? "SCHED_RR" : "SCHED_FIFO"; }

// "USB event thread at SCHED_FIFO priority 10" or "... through RTKit".
void granted_text(char* out, size_t size, const char* name, const thread_realtime& t) {
    std::snprintf(out, size, "%s at %s priority %d%s", name, policy_name(t.policy), t.priority,
                  t.through_rtkit ? " through RTKit" : "");
}

void refusal_text(char* out, size_t size, const thread_realtime& t) {
    std::snprintf(out, size, "(SCHED_FIFO: %s; RTKit: %s)", std::strerror(t.direct_error),
                  t.rtkit_why[0] != '\0' ? t.rtkit_why : "not asked");
}

}  // namespace

// The kernel's thread id, which the sched_ calls here take; a pthread_t would not do.
pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Tries the direct request first and RTKit only when that is refused; the read-back then decides
// whether a grant counts.
thread_realtime make_thread_realtime(pid_t tid, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    int direct_error = 0;
    // With the reset flag, children forked by the thread do not inherit real-time scheduling.
    // errno is saved at once, before a later call can overwrite it.
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) direct_error = errno;
    char why[sizeof(thread_realtime::rtkit_why)] = "";
    bool through_rtkit = false;
    if (direct_error != 0) through_rtkit = rtkit_make_realtime(tid, priority, why, sizeof why);
    // read_back returns a fresh struct, so the errors and the reason are kept in locals and filled
    // in after it.
    thread_realtime t = read_back(tid);
    t.direct_error = direct_error;
    t.through_rtkit = through_rtkit && is_realtime(t);
    if (through_rtkit && !is_realtime(t)) std::snprintf(why, sizeof why, "granted, yet the thread is not real-time");
    std::snprintf(t.rtkit_why, sizeof t.rtkit_why, "%s", why);
    return t;
}

// Must run on the event thread itself, since it takes the caller's id and stack. A data_thread of
// 0 means there is none, and result.data stays at its defaults. Measuring comes last so that the
// stack's pages, or their refusal, are counted.
realtime_result enter_realtime(pid_t data_thread) {
    realtime_result result;
    result.event = make_thread_realtime(current_thread_id(), kEventThreadPriority);
    if (data_thread != 0) result.data = make_thread_realtime(data_thread, kEventThreadPriority);
    lock_thread_stack();
    measure_locked_memory(result);
    return result;
}

void measure_locked_memory(realtime_result& result) {
    result.lock_error = g_lock_error.load(std::memory_order_relaxed);
    result.locked_kib = locked_memory_kib();
}

void describe_realtime(char* out, size_t size, const realtime_result& r) {
    constexpr const char* kEvent = "USB event thread";
    constexpr const char* kData = "PipeWire data thread";
    const bool has_data = r.data.tid != 0;
    // A missing data thread counts as fine, so it does not turn the line into a warning.
    const bool event_ok = is_realtime(r.event), data_ok = !has_data || is_realtime(r.data);
    char threads[400], a[96], b[96];
    if (event_ok && data_ok) {
        granted_text(a, sizeof a, kEvent, r.event);
        if (has_data) granted_text(b, sizeof b, kData, r.data);
        std::snprintf(threads, sizeof threads, "%s%s%s", a, has_data ? ", " : "", has_data ? b : "");
    } else {
        char ra[128], rb[128];
        refusal_text(ra, sizeof ra, r.event);
        if (has_data) refusal_text(rb, sizeof rb, r.data);
        // Two refusals with the same wording are merged into one, so the reason is not printed
        // twice.
        if (!event_ok && has_data && !data_ok && std::strcmp(ra, rb) == 0) {
            std::snprintf(threads, sizeof threads, "%s and %s refused %s", kEvent, kData, ra);
        } else {
            // a and b are filled only for a granted thread and are read below under the same
            // conditions; otherwise they hold no text.
            if (event_ok) granted_text(a, sizeof a, kEvent, r.event);
            if (has_data && data_ok) granted_text(b, sizeof b, kData, r.data);
            char event_part[200], data_part[200] = "";
            if (event_ok)
                std::snprintf(event_part, sizeof event_part, "%s", a);
            else
                std::snprintf(event_part, sizeof event_part, "%s refused %s", kEvent, ra);
            if (has_data && data_ok)
                std::snprintf(data_part, sizeof data_part, ", %s", b);
            else if (has_data)
                std::snprintf(data_part, sizeof data_part, ", %s refused %s", kData, rb);
            std::snprintf(threads, sizeof threads, "%s%s", event_part, data_part);
        }
    }
    char memory[96];
    // One refused lock replaces the size, even if other memory was locked.
    if (r.lock_error == 0)
        std::snprintf(memory, sizeof memory, "memory locked: %zu KiB", r.locked_kib);
    else
        std::snprintf(memory, sizeof memory, "memory lock refused (%s)", std::strerror(r.lock_error));
    const bool all = event_ok && data_ok && r.lock_error == 0;
    std::snprintf(out, size, "Real-time: %s; %s%s\n", threads, memory,
                  all ? "." : "; a loaded machine may cause dropouts (README, \"Real-time scheduling\").");
}

void leave_realtime() {
    // Acts on the calling thread only; SCHED_OTHER accepts no priority but 0.
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void fault_in(const void* start, size_t bytes) {
    if (bytes == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds down to the page start; the mask relies on a power-of-two page size. With 4096-byte
    // pages, start 0x1234 and 0x2000 bytes give first 0x1000 and end 0x3234, which is three pages.
    const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(start) + bytes;
    // mlock populates the pages (writable private ones as written to, so no
    // copy-on-write fault is left either). Where locking is refused,
    // touching each page by a read-and-write of the same byte does.
    if (mlock(reinterpret_cast<const void*>(first), end - first) == 0) return;
    int expected = 0;
    // Succeeds only while the stored value is 0, so later refusals do not replace the first.
    g_lock_error.compare_exchange_strong(expected, errno, std::memory_order_relaxed);
    volatile unsigned char* p = static_cast<volatile unsigned char*>(const_cast<void*>(start));
    // Starts at the range's own first byte, not the page's, so nothing before the range is
    // written; the example above touches 0x1234, 0x2000 and 0x3000. The memory must be writable,
    // despite the const parameter.
    for (uintptr_t at = reinterpret_cast<uintptr_t>(start); at < end; at = (at & ~(page - 1)) + page) {
        const size_t i = at - reinterpret_cast<uintptr_t>(start);
        p[i] = p[i];
    }
}

void lock_thread_stack() {
    unsigned char here = 0;
    const uintptr_t top = reinterpret_cast<uintptr_t>(&here);
    // Touching comes before locking because a stack that grows on demand may not be mapped that
    // deep yet, and mlock fails on unmapped pages.
    const uintptr_t bottom = touch_stack();
    // The stack grows downwards, so bottom is the lower address; the test keeps the unsigned
    // difference from wrapping.
    if (bottom < top) fault_in(reinterpret_cast<const void*>(bottom), top - bottom);
}

// Counts the whole process, not one thread. 0 can also mean that the file could not be opened or
// had no such line.
size_t locked_memory_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[128];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmLck: %zu kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// After true the caller owns attr and must destroy it; after false there is nothing left to
// destroy.
bool small_stack_attributes(pthread_attr_t& attr) {
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    return true;
}
