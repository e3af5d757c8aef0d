// A private system bus with the stand-in RTKit (fake_rtkit) on it, for
// tests of real-time scheduling on a desktop whose limits refuse it: the
// program meets it through DBUS_SYSTEM_BUS_ADDRESS, which start_private_rtkit
// sets in this process (so in every program the test starts afterwards).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct private_rtkit {
    std::string dir;
    std::string address;   // the bus, as DBUS_SYSTEM_BUS_ADDRESS gives it
    std::string log_path;  // fake_rtkit's log: one line a request
    pid_t bus = -1;
    pid_t service = -1;
    std::string why_not;   // set when it could not start
};

enum class rtkit_service { absent, granting, refusing };

// The bus, and unless `service` is absent the stand-in on it, owning its name.
bool start_private_rtkit(private_rtkit& rtkit, rtkit_service service);
void stop_private_rtkit(private_rtkit& rtkit);

// The requests the stand-in was sent, as logged ("MakeThreadRealtime pid=P tid=T priority=N granted").
std::vector<std::string> rtkit_requests(const private_rtkit& rtkit);

// Words that run a program as a desktop user's session would: no real-time
// priority allowed (RLIMIT_RTPRIO 0), the default 8 MiB memory-lock limit,
// and, as root, neither CAP_SYS_NICE nor CAP_IPC_LOCK (which would lift both).
std::vector<std::string> desktop_limits_wrapper(long memlock_bytes = 8L << 20);

// What the kernel says of a running process: its VmLck in KiB and, for each
// of its threads, the scheduling policy (0 normal, 1 FIFO, 2 RR).
struct process_snapshot {
    bool ok = false;
    long locked_kib = -1;
    std::vector<std::pair<long, int>> thread_policies;  // tid, policy
};
process_snapshot snapshot_process(pid_t pid);

// A marker for the environment of the runs a test starts next (set in this
// process, so inherited), and the brindlecast process that carries it (0:
// none running).
std::string mark_next_runs();
pid_t find_marked_program(const std::string& marker);
