// A stand-in for RTKit on a private bus, as strict as the real broker on
// the points a client must get right: it serves org.freedesktop.RealtimeKit1
// (MaxRealtimePriority, MinNiceLevel, RTTimeUSecMax; MakeThreadRealtime,
// MakeThreadRealtimeWithPID), grants only a thread of the calling process
// (told by the bus, not by the caller), only up to its maximum priority and
// only to a process whose hard RLIMIT_RTTIME is set and within its maximum;
// it then does what RTKit does, SCHED_RR | SCHED_RESET_ON_FORK on that
// thread. Every request is logged, one line each:
//   MakeThreadRealtime pid=P tid=T priority=N granted|<error name>
//   fake_rtkit [--refuse] [--max-priority N] ADDRESS LOG
// --refuse answers every request with org.freedesktop.DBus.Error.AccessDenied.
// "ready" is logged once the name is owned.
#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef SCHED_RESET_ON_FORK
// The flag is a high bit ORed into the policy number, so it leaves SCHED_RR itself intact in the
// same argument.
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace {

constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// In microseconds, the unit of RLIMIT_RTTIME, so judge compares it with the caller's limit without
// conversion; clients read the same number as RTTimeUSecMax.
constexpr int64_t kRtTimeMaxUs = 200000;

// Set from the command line before the bus is joined. The MaxRealtimePriority property and the
// check in judge both read it, so what is advertised is what is enforced.
int g_max_priority = 20;
bool g_refuse = false;
FILE* g_log = nullptr;
DBusConnection* g_bus = nullptr;

void reply_error(DBusMessage* call, const char* name, const char* text) {
    DBusMessage* reply = dbus_message_new_error(call, name, text);
    // The connection holds its own reference to a queued message, so the unref below gives up only
    // the one made here.
    dbus_connection_send(g_bus, reply, nullptr);
    dbus_message_unref(reply);
}

// Properties.Get answers with a variant, so the value goes into a container that must be closed
// before sending. value has to point to an object of exactly the D-Bus type named by type:
// dbus_int32_t for DBUS_TYPE_INT32, dbus_int64_t for DBUS_TYPE_INT64.
void reply_variant(DBusMessage* call, int type, const void* value) {
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter top, variant;
    dbus_message_iter_init_append(reply, &top);
    // The signature of a basic type is its own type code, so one character and a terminator are
    // enough.
    const char signature[2] = {static_cast<char>(type), '\0'};
    dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&top, &variant);
    dbus_connection_send(g_bus, reply, nullptr);
    dbus_message_unref(reply);
}

// Asks the bus daemon who owns the sender's connection, blocking for up to 2 seconds. No answer
// gives 0, which judge never grants: there is no /proc/0 for its task check to find.
long caller_pid(DBusMessage* call) {
    DBusMessage* ask = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    const char* sender = dbus_message_get_sender(call);
    dbus_message_append_args(ask, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID);
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(g_bus, ask, 2000, nullptr);
    dbus_message_unref(ask);
    dbus_uint32_t pid = 0;
    if (answer != nullptr) {
        dbus_message_get_args(answer, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
        dbus_message_unref(answer);
    }
    return static_cast<long>(pid);
}

// The verdict on one request: nullptr when granted (and done).
const char* judge(long caller, long pid, uint64_t tid, uint32_t priority) {
    // The order of the checks decides which error a client sees when several things are wrong: a
    // foreign pid with a bad priority gets AccessDenied, not InvalidArgs.
    if (g_refuse) return DBUS_ERROR_ACCESS_DENIED;
    if (pid != caller) return DBUS_ERROR_ACCESS_DENIED;
    if (priority < 1 || static_cast<int>(priority) > g_max_priority) return DBUS_ERROR_INVALID_ARGS;
    // /proc/P/task holds only P's own threads, so a live thread of another process fails here as
    // well.
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    if (access(task.c_str(), F_OK) != 0) return DBUS_ERROR_INVALID_ARGS;
    rlimit limit{};
    // With a null new limit prlimit only reads. The hard limit is what counts, because a process
    // may raise its soft limit up to it: 200000 passes, 200001 does not.
    if (prlimit(static_cast<pid_t>(pid), RLIMIT_RTTIME, nullptr, &limit) != 0) return DBUS_ERROR_FAILED;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(kRtTimeMaxUs))
        return DBUS_ERROR_ACCESS_DENIED;
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    // Linux applies this to the single thread with that id, not to its whole process. The reset
    // flag keeps threads and children it creates later from inheriting the real-time policy.
    if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0)
        return DBUS_ERROR_FAILED;
    return nullptr;
}

// The two methods differ in signature: pid, tid and priority, or tid and priority alone. Arguments
// of other types leave parsed false and end as InvalidArgs without reaching judge.
void make_realtime(DBusMessage* call, bool with_pid) {
    dbus_uint64_t pid = 0, tid = 0;
    dbus_uint32_t priority = 0;
    const bool parsed =
        with_pid ? dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_UINT64, &tid,
                                         DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)
                 : dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &priority,
                                         DBUS_TYPE_INVALID);
    const long caller = caller_pid(call);
    // Without a pid argument the request is about the caller itself, so judge's ownership
    // comparison then holds by construction.
    if (!with_pid) pid = static_cast<dbus_uint64_t>(caller);
    const char* error = parsed ? judge(caller, static_cast<long>(pid), tid, priority) : DBUS_ERROR_INVALID_ARGS;
    std::fprintf(g_log, "%s pid=%ld tid=%llu priority=%u %s\n",
                 with_pid ? "MakeThreadRealtimeWithPID" : "MakeThreadRealtime", caller,
                 static_cast<unsigned long long>(tid), priority, error == nullptr ? "granted" : error);
    // Flushed before the reply is sent, so a client that has its answer can already find the line
    // in the log.
    std::fflush(g_log);
    if (error != nullptr) {
        reply_error(call, error, "refused");
        return;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_connection_send(g_bus, reply, nullptr);
    dbus_message_unref(reply);
}

DBusHandlerResult on_message(DBusConnection*, DBusMessage* call, void*) {
    // Signals and calls to other paths go on to libdbus's default handling. The path may be null,
    // which strcmp must not be given.
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        std::strcmp(dbus_message_get_path(call) != nullptr ? dbus_message_get_path(call) : "", kPath) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(call, kName, "MakeThreadRealtime")) {
        make_realtime(call, false);
    } else if (dbus_message_is_method_call(call, kName, "MakeThreadRealtimeWithPID")) {
        make_realtime(call, true);
    } else if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
        const char *interface = nullptr, *name = nullptr;
        // If the arguments do not parse, name stays null and the request ends in the unknown
        // property reply.
        dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        const std::string property = name != nullptr ? name : "";
        if (property == "MaxRealtimePriority") {
            const dbus_int32_t v = g_max_priority;
            reply_variant(call, DBUS_TYPE_INT32, &v);
        } else if (property == "MinNiceLevel") {
            const dbus_int32_t v = -15;
            reply_variant(call, DBUS_TYPE_INT32, &v);
        } else if (property == "RTTimeUSecMax") {
            const dbus_int64_t v = kRtTimeMaxUs;
            reply_variant(call, DBUS_TYPE_INT64, &v);
        } else {
            reply_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        }
    } else {
        std::fprintf(g_log, "unexpected %s.%s\n", dbus_message_get_interface(call), dbus_message_get_member(call));
        std::fflush(g_log);
        // Unknown calls are answered too, so the client gets an error at once instead of waiting
        // for its timeout.
        reply_error(call, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--refuse") == 0) g_refuse = true;
        // The inner ++i consumes the number, so the loop goes on at the word after it.
        if (std::strcmp(argv[i], "--max-priority") == 0 && i + 1 < argc) g_max_priority = std::atoi(argv[++i]);
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: fake_rtkit [--refuse] [--max-priority N] ADDRESS LOG\n");
        return 2;
    }
    g_log = std::fopen(argv[i + 1], "a");
    if (g_log == nullptr) return 1;
    DBusError error;
    dbus_error_init(&error);
    g_bus = dbus_connection_open_private(argv[i], &error);
    // A connection opened by address is not yet known to the bus; it must register before it can
    // request a name or send other calls.
    if (g_bus == nullptr || !dbus_bus_register(g_bus, &error)) {
        std::fprintf(stderr, "fake_rtkit: %s\n", error.message);
        return 1;
    }
    // Without queueing, a name that already has an owner fails at once instead of leaving this
    // process waiting behind it.
    if (dbus_bus_request_name(g_bus, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "fake_rtkit: cannot own %s\n", kName);
        return 1;
    }
    // Calls that arrive between owning the name and this line stay queued, since messages are
    // dispatched only in the loop below.
    dbus_connection_add_filter(g_bus, on_message, nullptr, nullptr);
    std::fprintf(g_log, "ready\n");
    std::fflush(g_log);
    // Blocks without a timeout and handles one message at a time on this thread, so the globals
    // need no lock. It returns false once the bus has disconnected, which is the normal way out.
    while (dbus_connection_read_write_dispatch(g_bus, -1)) {
    }
    return 0;
}
