// Real-time scheduling for the event-handling thread, where the system
// permits it: SCHED_FIFO at a modest priority and the memory it touches
// locked, so that neither another program's load nor paging delays a
// completion handler. Also the small stacks of the threads the program
// starts, so that what is locked stays small.
#pragma once

#include <pthread.h>

#include <cstddef>

// Above ordinary threaded interrupt handlers' neighbours, well below the
// kernel's own (50) and the top of the range (99).
inline constexpr int kEventThreadPriority = 10;

// Stack of a thread the program starts (the monitor): it formats one frame
// of text through stdio at a time, a few KiB deep at most; the rest is
// headroom. Sanitizer builds spend several times the stack per call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kThreadStackBytes = 1024 * 1024;
#else
inline constexpr size_t kThreadStackBytes = 128 * 1024;
#endif
#else
inline constexpr size_t kThreadStackBytes = 128 * 1024;
#endif

// Depth of the event thread's stack made resident before streaming: the
// handlers, libusb's event handling and stdio for an error message.
inline constexpr size_t kEventStackFaultInBytes = 64 * 1024;

struct realtime_result {
    bool fifo = false;      // the calling thread now runs SCHED_FIFO
    bool locked = false;    // memory is locked (current and future mappings)
    bool on_fault = false;  // ... only as its pages are touched (MCL_ONFAULT)
    int fifo_error = 0;     // why SCHED_FIFO was refused (an errno value), 0 when granted
    int lock_error = 0;     // why the memory lock was refused, 0 when granted or not tried
    bool lock_tried = false;  // false in sanitizer builds, which never lock
};

// One line for the start of streaming: what was obtained, or why not and
// where the README explains how to allow it. Ends with a newline.
void describe_realtime(char* out, size_t size, const realtime_result& result);

// For the calling thread only; threads created afterwards inherit it, so
// call it once the monitor thread runs. Memory is locked as it is touched
// where the kernel can (MCL_ONFAULT), so that a thread's untouched stack
// (libusb's own event thread has a default-sized one) costs nothing; on an
// older kernel everything mapped is locked. Then the top
// kEventStackFaultInBytes of the calling thread's stack are touched, so
// that no handler faults a stack page in. Refusals (no privilege, a
// memory-lock limit too small) leave things as they were and say nothing.
// Memory is not locked in sanitizer builds (their shadow mappings are far
// too large).
realtime_result enter_realtime();

// Back to normal scheduling for the calling thread, once its stream has
// ended: what it does next (the hand-back, the summary, waiting for the
// interface, the next run's start-up and the threads that starts) is no
// real-time work.
void leave_realtime();

// Makes [start, start + bytes) resident now (locked where the process may
// lock memory), so that the data path never takes a page fault on it: the
// transfer buffers, the stream state. Safe on any memory; a refusal leaves
// the pages as they are.
void fault_in(const void* start, size_t bytes);

// Initialises attr for a thread the program starts: kThreadStackBytes of
// stack. False (attr untouched) if the attributes cannot be made; create
// the thread with default attributes then.
bool small_stack_attributes(pthread_attr_t& attr);

// The memory lock on its own, made through lock_all (mlockall in the
// program): current and future mappings as they are touched, or, where the
// kernel does not know MCL_ONFAULT (EINVAL), all of them at once. Sets
// result.locked and result.on_fault.
void lock_memory(realtime_result& result, int (*lock_all)(int flags));
