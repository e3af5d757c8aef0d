/*
 * Defines libc's own names for thread creation, mutex locking, signal setup and console output, so
 * calls bound to them run injected faults before or after forwarding to the real function.
 * hooks_begin loads the settings, hooks_stream_started opens the counting, and hooks_end disarms
 * everything. The hooks share their settings and counters through atomics, because they run on
 * whichever thread makes the call, while thread-local flags tell program threads from the
 * simulation's own. A separate detached thread sends the timed signals, and a trampoline notes
 * when the first stop signal arrived.
 */
#include "process_hooks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "face_state.h"

namespace {

// glibc's own pthread_mutex_lock, taken from libc itself (a sanitizer's
// runtime intercepts it, and the name it exports, ahead of us).
using mutex_lock_fn = int (*)(pthread_mutex_t*);

// The pointer is cached in a constant-initialised atomic, so no guard is needed. Threads racing
// here resolve it independently and store their result, without taking a lock.
mutex_lock_fn libc_mutex_lock() {
    static std::atomic<mutex_lock_fn> real{nullptr};
    mutex_lock_fn f = real.load(std::memory_order_acquire);
    if (f != nullptr) return f;
    // RTLD_NOLOAD only yields a handle to a libc already in the process. If that or the versioned
    // lookup fails, the next definition in search order is used instead.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    f = libc != nullptr ? reinterpret_cast<mutex_lock_fn>(dlvsym(libc, "pthread_mutex_lock", "GLIBC_2.2.5")) : nullptr;
    if (f == nullptr) f = reinterpret_cast<mutex_lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(f, std::memory_order_release);
    return f;
}

// Priority 101 is the earliest one open to applications, so the pointer is normally cached before
// ordinary constructors start locking mutexes.
__attribute__((constructor(101))) void resolve_early() { libc_mutex_lock(); }

// Counts from one; zero turns the failure off.
std::atomic<int> g_thread_fail_at{0};        // thread_create_fail=
std::atomic<int> g_threads_created{0};
std::atomic<bool> g_track_threads{false};    // program threads are marked (signal_in_lock=)
std::atomic<bool> g_counting{false};         // the stream has started
// The mark, the signal to raise and the calls seen so far. A mark of zero disables the trigger.
std::atomic<int> g_output_at{0}, g_output_signal{0}, g_output_count{0};
std::atomic<int> g_lock_at{0}, g_lock_signal{0}, g_lock_count{0};
// Zero means that no stop signal has arrived since hooks_begin.
std::atomic<int64_t> g_stop_signal_ns{0};
std::atomic<int64_t> g_stream_start_ns{0};
// A negative start means no stall is pending; the thread that takes the stall puts -1 back.
std::atomic<int64_t> g_stall_at_ns{-1}, g_stall_ns{0};  // stall_thread_output=, relative to the stream's start
std::atomic<int> g_generation{0};            // of the signal thread

thread_local bool tl_program_thread = false;  // created by the program while armed
// Keeps a handler's own output and locks from being counted while the hook is raising its signal.
thread_local bool tl_in_hook = false;
thread_local bool tl_sim_creating = false;    // the simulation starts its own thread

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Raises sig on this thread when the counter reaches its mark: the
// program's handler runs right here, inside the call that was hooked.
void count_and_raise(std::atomic<int>& count, const std::atomic<int>& at, const std::atomic<int>& sig) {
    const int mark = at.load(std::memory_order_relaxed);
    if (mark <= 0 || !g_counting.load(std::memory_order_relaxed) || tl_in_hook) return;
    // fetch_add hands each caller a different number, so one call matches: with a mark of 3, the
    // call that gets 2 back raises the signal and later ones pass.
    if (count.fetch_add(1) + 1 != mark) return;
    tl_in_hook = true;
    // Aimed at the calling thread, not the process. If the thread blocks this signal, it stays
    // pending and the handler runs only once it is unblocked.
    pthread_kill(pthread_self(), sig.load());
    tl_in_hook = false;
}

void maybe_stall();

void output_call(std::FILE* stream) {
    if (stream == stdout || stream == stderr) {
        count_and_raise(g_output_count, g_output_at, g_output_signal);
        maybe_stall();
    }
}

// A descriptor of the same terminal, pipe or file as standard output or
// error: a program may write to its console through a description of its own.
bool is_console(int fd) {
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO) return true;
    struct stat st, console;
    if (fstat(fd, &st) != 0) return false;
    // Device and inode together identify the open object, so a duplicate or a reopened path
    // matches even though its descriptor number differs.
    for (int standard : {STDOUT_FILENO, STDERR_FILENO})
        if (fstat(standard, &console) == 0 && st.st_dev == console.st_dev && st.st_ino == console.st_ino &&
            st.st_rdev == console.st_rdev)
            return true;
    return false;
}

// stall_thread_output=: a thread of the program held up inside its output,
// once, as a machine that does not schedule it would.
void maybe_stall() {
    const int64_t at = g_stall_at_ns.load(std::memory_order_relaxed);
    if (at < 0 || !tl_program_thread || !g_counting.load()) return;
    if (monotonic_ns() < g_stream_start_ns.load() + at) return;
    // Several threads may get past the checks above; the exchange lets just one of them see the
    // old non-negative value and sleep.
    if (g_stall_at_ns.exchange(-1) < 0) return;
    const int64_t ns = g_stall_ns.load();
    // Splits nanoseconds for timespec: 1500 ms is 1500000000 ns, giving 1 s and 500000000 ns.
    timespec pause = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // An interrupted nanosleep writes the remaining time back into pause, so a signal does not
    // shorten the stall.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void output_call_fd(int fd) {
    // The atomic is tested first, so ordinary writes pay for the fstat calls only while a trigger
    // is armed.
    if (g_output_at.load(std::memory_order_relaxed) > 0 && is_console(fd))
        count_and_raise(g_output_count, g_output_at, g_output_signal);
    if (g_stall_at_ns.load(std::memory_order_relaxed) >= 0 && is_console(fd)) maybe_stall();
}

// --- program threads ---------------------------------------------------------

struct start_record {
    void* (*routine)(void*);
    void* arg;
};

// The record is copied and freed before the routine runs, because the routine may leave through
// pthread_exit and never return here.
void* program_thread_start(void* p) {
    const start_record r = *static_cast<start_record*>(p);
    std::free(p);
    tl_program_thread = true;
    return r.routine(r.arg);
}

// --- the thread that sends timed signals --------------------------------------

struct timed_signal {
    // Milliseconds after the first playback submit, on the model's time base.
    double at_ms;
    int signal_number;
};

struct signal_thread_args {
    int generation;
    std::vector<timed_signal> signals;
};

// Owns args and deletes it on exit. The face lock is held except while waiting or sending, and the
// loop condition is checked again after each of these, since the model may be gone or the
// generation changed by then.
void* signal_thread_main(void* p) {
    signal_thread_args* args = static_cast<signal_thread_args*>(p);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the signals go to the program's threads
    face_state& f = sim_face();
    std::unique_lock<std::mutex> guard(f.lock);
    size_t next = 0;
    while (g_generation.load() == args->generation && f.model != nullptr && next < args->signals.size()) {
        device_model& m = *f.model;
        // Negative until playback is first submitted. Due times depend on that moment, so the
        // thread polls every 2 ms until it is known.
        if (m.first_playback_submit_us < 0) {
            f.wakeup.wait_for(guard, std::chrono::milliseconds(2));
            continue;
        }
        // An at_ms of 12.5 adds 12500 us to the submit time; the time base then converts the sum
        // to real nanoseconds.
        const int64_t due_us = m.first_playback_submit_us + static_cast<int64_t>(args->signals[next].at_ms * 1000.0);
        const int64_t due_ns = time_base_real_ns_at(m.time_base, due_us);
        if (real_now_ns() < due_ns) {
            // The wait can end early through a notify or a spurious wakeup, so the loop computes
            // the due time afresh instead of sending at once.
            f.wakeup.wait_until(guard, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due_ns)));
            continue;
        }
        const int sig = args->signals[next++].signal_number;
        if (trace_enabled(m.trace)) {
            trace_line line;
            line_begin(line, time_base_now_us(m.time_base), "signal");
            line_num(line, "signal", sig);
            line_num(line, "from_thread", 1);
            trace_write(m.trace, line);
        }
        // The lock is released while sending, so a program thread that reacts to the signal can
        // take it.
        guard.unlock();
        kill(getpid(), sig);
        guard.lock();
    }
    guard.unlock();
    delete args;
    return nullptr;
}

// --- stop signals --------------------------------------------------------------

using sigaction_fn = int (*)(int, const struct sigaction*, struct sigaction*);
// Makes indices 0 to 64 valid, which covers Linux signal numbers.
constexpr int kMaxSignal = 65;
std::atomic<void*> g_user_handler[kMaxSignal];
std::atomic<bool> g_user_siginfo[kMaxSignal];

bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

// Resolved without a guarded static: a sanitizer's runtime calls sigaction
// while it sets itself up, before it could serve the guard.
sigaction_fn real_sigaction() {
    static std::atomic<sigaction_fn> real{nullptr};
    sigaction_fn f = real.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = next_symbol<sigaction_fn>("sigaction");
        real.store(f, std::memory_order_release);
    }
    return f;
}

// Installed in place of the program's handler for stop signals. It records the time, restores
// errno as the interrupted code left it, then calls the stored handler in the form it was
// registered with.
void stop_trampoline(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    int64_t none = 0;
    // Succeeds only while the value is still zero, so a second signal does not overwrite the first
    // one's time.
    g_stop_signal_ns.compare_exchange_strong(none, monotonic_ns());
    errno = saved;
    void* handler = g_user_handler[sig].load();
    if (g_user_siginfo[sig].load())
        reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler)(sig, info, context);
    else if (handler != nullptr)
        reinterpret_cast<void (*)(int)>(handler)(sig);
}

// The program sees its own handler as the old one, never the trampoline.
void show_user_handler(int sig, struct sigaction* old, void* user, bool user_siginfo) {
    // Rewrites only a result that names the trampoline; SIG_DFL or SIG_IGN in old is already what
    // the program set.
    if (old == nullptr || (old->sa_flags & SA_SIGINFO) == 0 || old->sa_sigaction != stop_trampoline) return;
    if (user_siginfo) {
        old->sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(user);
    } else {
        old->sa_flags &= ~SA_SIGINFO;
        old->sa_handler = reinterpret_cast<void (*)(int)>(user);
    }
    (void)sig;
}

}  // namespace

// Resets the counters and closes the counting before loading new marks. Starts a signal thread
// only if there is at least one timed or random signal to send.
void hooks_begin(const sim_config& config) {
    g_thread_fail_at = config.thread_create_fail;
    g_threads_created = 0;
    g_counting = false;
    g_output_count = g_lock_count = 0;
    g_output_at = config.signal_in_output.n;
    g_output_signal = config.signal_in_output.signal_number;
    g_lock_at = config.signal_in_lock.n;
    g_lock_signal = config.signal_in_lock.signal_number;
    g_stall_at_ns = config.stall_thread_at_ms >= 0 ? static_cast<int64_t>(config.stall_thread_at_ms * 1e6) : -1;
    g_stall_ns = static_cast<int64_t>(config.stall_thread_ms * 1e6);
    // Locks and stalls apply only to marked threads, so pthread_create has to wrap start routines
    // for either setting.
    g_track_threads = config.signal_in_lock.n > 0 || config.stall_thread_at_ms >= 0;
    g_stop_signal_ns = 0;
    std::vector<timed_signal> signals;
    for (const sim_timed_signal& s : config.signal_thread_at) signals.push_back({s.at_ms, s.signal_number});
    if (config.signal_random_ms > 0) {
        uint32_t state = (config.seed != 0 ? config.seed : 1) ^ 0x5bd1e995u;
        // Scales a draw to a fraction below one: 250000 with a range of 40 ms gives 10 ms. The
        // same seed repeats the same moment, and seed 0 behaves as seed 1.
        const double at = static_cast<double>(next_random(state) % 1000000u) / 1000000.0 * config.signal_random_ms;
        signals.push_back({at, config.signal_random_number});
    }
    if (signals.empty()) return;
    // The thread walks the list with a single index, so an earlier signal placed behind a later
    // one would be sent late.
    std::sort(signals.begin(), signals.end(), [](const timed_signal& a, const timed_signal& b) { return a.at_ms < b.at_ms; });
    signal_thread_args* args = new signal_thread_args{g_generation.load() + 1, signals};
    // Published before the thread exists; otherwise its first generation check could fail and it
    // would exit without sending.
    g_generation = args->generation;
    pthread_t thread;
    // Makes the pthread_create hook pass this call straight through, neither counted towards the
    // failure mark nor marked as a program thread.
    tl_sim_creating = true;
    const int created = pthread_create(&thread, nullptr, signal_thread_main, args);
    tl_sim_creating = false;
    if (created != 0) {
        std::fprintf(stderr, "[sim] cannot start the signal thread\n");
        delete args;
        return;
    }
    pthread_detach(thread);
}

// Changing the generation tells the signal thread to quit and the notify wakes it from its wait;
// nothing here waits for it to finish. The recorded stop time is kept, so it can still be read
// afterwards.
void hooks_end() {
    g_generation.fetch_add(1);
    g_thread_fail_at = 0;
    g_output_at = 0;
    g_lock_at = 0;
    g_track_threads = false;
    g_stall_at_ns = -1;
    g_counting = false;
    sim_face().wakeup.notify_all();
}

void hooks_stream_started() {
    // Repeated calls keep the first start time. It is stored before counting opens, because
    // maybe_stall reads it once it sees the flag set.
    if (!g_counting.load()) g_stream_start_ns = monotonic_ns();
    g_counting = true;
}

int64_t hooks_stop_signal_ns() { return g_stop_signal_ns.load(); }

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_fn real = next_symbol<create_fn>("pthread_create");
    if (tl_sim_creating) return real(thread, attr, routine, arg);
    const int fail_at = g_thread_fail_at.load();
    // With a mark of 2 the first creation works, the second returns EAGAIN without starting a
    // thread, and the third works again.
    if (fail_at > 0 && g_threads_created.fetch_add(1) + 1 == fail_at) return EAGAIN;
    if (!g_track_threads.load()) return real(thread, attr, routine, arg);
    start_record* record = static_cast<start_record*>(std::malloc(sizeof(start_record)));
    if (record == nullptr) return EAGAIN;
    *record = {routine, arg};
    const int result = real(thread, attr, program_thread_start, record);
    // On success the new thread owns the record and frees it; on failure no thread will, so it is
    // freed here.
    if (result != 0) std::free(record);
    return result;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    const int result = libc_mutex_lock()(mutex);
    // Counted after the lock is taken, so the handler runs while this thread holds the mutex.
    // Failed locks and unmarked threads do not count.
    if (result == 0 && tl_program_thread) count_and_raise(g_lock_count, g_lock_at, g_lock_signal);
    return result;
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    if (sig <= 0 || sig >= kMaxSignal || !is_stop_signal(sig)) return real_sigaction()(sig, act, old);
    // Kept both to report as the old handler and to put back if the real call fails.
    void* const previous = g_user_handler[sig].load();
    const bool previous_siginfo = g_user_siginfo[sig].load();
    struct sigaction mine;
    const struct sigaction* pass = act;
    // A null act only queries, and SIG_DFL and SIG_IGN are not functions to call, so these go
    // through unwrapped.
    const bool wrap = act != nullptr && ((act->sa_flags & SA_SIGINFO) != 0 ||
                                         (act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN));
    if (wrap) {
        // The handler is known before the trampoline can run.
        const bool siginfo = (act->sa_flags & SA_SIGINFO) != 0;
        g_user_handler[sig] = siginfo ? reinterpret_cast<void*>(act->sa_sigaction) : reinterpret_cast<void*>(act->sa_handler);
        g_user_siginfo[sig] = siginfo;
        // Works on a copy, so the program's mask and other flags still apply and its own struct is
        // not modified.
        mine = *act;
        mine.sa_flags |= SA_SIGINFO;
        mine.sa_sigaction = stop_trampoline;
        pass = &mine;
    }
    const int result = real_sigaction()(sig, pass, old);
    if (result != 0 && wrap) {
        g_user_handler[sig] = previous;
        g_user_siginfo[sig] = previous_siginfo;
    }
    if (result == 0) show_user_handler(sig, old, previous, previous_siginfo);
    return result;
}

sighandler_t signal(int sig, sighandler_t handler) {
    if (sig <= 0 || sig >= kMaxSignal || !is_stop_signal(sig)) {
        static auto real = next_symbol<sighandler_t (*)(int, sighandler_t)>("signal");
        return real(sig, handler);
    }
    // As glibc's signal(): BSD semantics, the signal blocked in its handler.
    struct sigaction act{}, old{};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    act.sa_flags = SA_RESTART;
    // Goes through the hook above, so handlers set with signal() get the trampoline too.
    if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
    if ((old.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<sighandler_t>(reinterpret_cast<void*>(old.sa_sigaction));
    return old.sa_handler;
}

// Output to the terminal or pipe: signal_in_output= raises its signal here.
ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    // Runs before the real write, so the handler or the stall comes before these bytes are passed
    // on.
    output_call_fd(fd);
    return real(fd, data, size);
}

// The other printf-style hooks forward here, so each of their calls is counted once.
int vfprintf(std::FILE* stream, const char* format, va_list ap) {
    static auto real = next_symbol<int (*)(std::FILE*, const char*, va_list)>("vfprintf");
    output_call(stream);
    return real(stream, format, ap);
}

int vprintf(const char* format, va_list ap) { return vfprintf(stdout, format, ap); }

int fprintf(std::FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = vfprintf(stream, format, ap);
    va_end(ap);
    return result;
}

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = vfprintf(stdout, format, ap);
    va_end(ap);
    return result;
}

int fputs(const char* text, std::FILE* stream) {
    static auto real = next_symbol<int (*)(const char*, std::FILE*)>("fputs");
    output_call(stream);
    return real(text, stream);
}

int puts(const char* text) {
    static auto real = next_symbol<int (*)(const char*)>("puts");
    output_call(stdout);
    return real(text);
}

int fputc(int c, std::FILE* stream) {
    static auto real = next_symbol<int (*)(int, std::FILE*)>("fputc");
    output_call(stream);
    return real(c, stream);
}

int putchar(int c) {
    static auto real = next_symbol<int (*)(int)>("putchar");
    output_call(stdout);
    return real(c);
}

size_t fwrite(const void* data, size_t size, size_t count, std::FILE* stream) {
    static auto real = next_symbol<size_t (*)(const void*, size_t, size_t, std::FILE*)>("fwrite");
    output_call(stream);
    return real(data, size, count, stream);
}

// A null stream, which flushes all output streams, matches neither stdout nor stderr and is not
// counted.
int fflush(std::FILE* stream) {
    static auto real = next_symbol<int (*)(std::FILE*)>("fflush");
    output_call(stream);
    return real(stream);
}

void perror(const char* text) {
    static auto real = next_symbol<void (*)(const char*)>("perror");
    output_call(stderr);
    real(text);
}

}  // extern "C"
