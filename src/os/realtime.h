// Real-time scheduling for the two threads audio passes through (the USB
// event thread, and with --pipewire the PipeWire node's data thread): SCHED_FIFO
// where the limits permit it, else from RTKit over D-Bus; and the memory they
// touch locked, only that (the transfer buffers, the stream state, the
// node's ring, their stacks), so that paging never delays a completion
// handler or a graph cycle and the default RLIMIT_MEMLOCK of 8 MiB is
// enough. No other thread is made real-time: a thread started by one of the
// two gets normal scheduling (SCHED_RESET_ON_FORK). Also the small stacks of
// the threads the program starts.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>

// Above ordinary threaded interrupt handlers' neighbours, well below the
// kernel's own (50) and the top of the range (99); within RTKit's usual
// maximum (20). Both real-time threads run at it.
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

// Depth of a real-time thread's stack made resident and locked: the
// handlers, libusb's or PipeWire's event handling and stdio for a message.
inline constexpr size_t kEventStackFaultInBytes = 64 * 1024;

// What one thread obtained, read back from the kernel after asking.
struct thread_realtime {
    pid_t tid = 0;              // 0: no such thread in this run
    int policy = SCHED_OTHER;   // SCHED_FIFO, SCHED_RR (RTKit's) or SCHED_OTHER
    int priority = 0;
    bool through_rtkit = false;
    int direct_error = 0;       // why SCHED_FIFO was refused (errno), 0 when granted
    char rtkit_why[80] = "";    // why RTKit refused, when it was asked and did
};

inline bool is_realtime(const thread_realtime& t) { return t.policy == SCHED_FIFO || t.policy == SCHED_RR; }

struct realtime_result {
    thread_realtime event;      // the USB event thread (the caller of enter_realtime)
    thread_realtime data;       // the PipeWire node's data thread (tid 0 without one)
    int lock_error = 0;         // the first refused lock (errno), 0 when every lock held
    size_t locked_kib = 0;      // the process's locked memory, measured (VmLck)
};

// The calling thread's kernel id.
pid_t current_thread_id();

// Thread `tid` of this process to SCHED_FIFO at `priority` (reset on fork):
// directly, and where that is refused, through RTKit. Then reads back what
// the thread runs at. A refusal leaves the thread as it was.
thread_realtime make_thread_realtime(pid_t tid, int priority);

// Called on the USB event thread before its transfers start: that thread
// and `data_thread` (0: none) real-time, the caller's stack locked, and
// the locked memory measured.
realtime_result enter_realtime(pid_t data_thread);

// The memory lock's figures into result (the first refusal, VmLck): call
// once everything of the data path has been faulted in.
void measure_locked_memory(realtime_result& result);

// One line for the start of streaming: what each thread obtained and how,
// the memory locked, or why not and where the README explains how to allow
// it. Ends with a newline.
void describe_realtime(char* out, size_t size, const realtime_result& result);

// Back to normal scheduling for the calling thread, once its stream has
// ended: what it does next (the hand-back, the summary, waiting for the
// interface, the next run's start-up and the threads that starts) is no
// real-time work.
void leave_realtime();

// Makes [start, start + bytes) resident now and locks it, so that the data
// path never takes a page fault on it: the transfer buffers, the stream
// state, the node's ring. Where the lock is refused the pages are made
// resident by touching them and the refusal is remembered for the line
// above. Safe on any memory.
void fault_in(const void* start, size_t bytes);

// The top kEventStackFaultInBytes of the calling thread's stack, below the
// caller's frame, made resident and locked (as fault_in).
void lock_thread_stack();

// The process's locked memory now, in KiB (VmLck of /proc/self/status).
size_t locked_memory_kib();

// Initialises attr for a thread the program starts: kThreadStackBytes of
// stack. False (attr untouched) if the attributes cannot be made; create
// the thread with default attributes then.
bool small_stack_attributes(pthread_attr_t& attr);
