/*
 * Gets one thread raised over D-Bus: it opens a connection to the system bus, reads two limits as
 * properties, lowers the process's RLIMIT_RTTIME to fit and only then sends the request. Property
 * reads and the request go through one blocking send, which returns either a reply the caller must
 * release or nullptr with the reason written. An unreadable property falls back to a default, so
 * it does not by itself fail the request.
 */
#include "os/rtkit.h"

#include <dbus/dbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
// RTKit answers at once; a bus that does not is not waited on for long.
constexpr int kReplyTimeoutMs = 2000;

// The bus's own errors by their last word ("ServiceUnknown"), others whole.
void say(char* why, size_t size, const char* text, const char* detail = nullptr) {
    if (size == 0) return;
    constexpr const char* kBusErrors = "org.freedesktop.DBus.Error.";
    if (std::strncmp(text, kBusErrors, std::strlen(kBusErrors)) == 0) text += std::strlen(kBusErrors);
    if (detail != nullptr && detail[0] != '\0')
        std::snprintf(why, size, "%s: %s", text, detail);
    else
        std::snprintf(why, size, "%s", text);
}

// Sends `call` and waits for its reply; nullptr after setting `why`.
DBusMessage* call_rtkit(DBusConnection* bus, DBusMessage* call, char* why, size_t why_size) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kReplyTimeoutMs, &error);
    // Released whether or not a reply came, so a caller must not use or release `call` afterwards.
    dbus_message_unref(call);
    if (reply == nullptr) {
        // libdbus turns an error reply into nullptr with error.name set, so a refusal arrives here
        // too.
        say(why, why_size, error.name != nullptr ? error.name : "no reply");
        dbus_error_free(&error);
    }
    return reply;
}

// One of RTKit's integer properties (int32 or int64), or `fallback`.
int64_t rtkit_property(DBusConnection* bus, const char* name, int64_t fallback) {
    DBusMessage* call =
        dbus_message_new_method_call(kService, kObject, "org.freedesktop.DBus.Properties", "Get");
    if (call == nullptr) return fallback;
    const char* interface = kInterface;
    if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        return fallback;
    }
    // The reason is cut to fit and dropped, since a failed read only means the fallback.
    char ignored[8];
    DBusMessage* reply = call_rtkit(bus, call, ignored, sizeof ignored);
    if (reply == nullptr) return fallback;
    int64_t value = fallback;
    DBusMessageIter top, variant;
    // Get wraps the value in a variant, which has to be entered before the integer can be read;
    // another type leaves the fallback.
    if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &variant);
        const int type = dbus_message_iter_get_arg_type(&variant);
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
        } else if (type == DBUS_TYPE_INT64) {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
        }
    }
    dbus_message_unref(reply);
    return value;
}

// RTKit refuses a process that may run real-time without ever blocking for
// longer than it allows: the hard limit must be set and within its maximum.
void limit_realtime_cpu(int64_t max_us) {
    if (max_us <= 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
    const auto most = static_cast<rlim_t>(max_us);
    // A tighter hard limit stays: with max_us 200000, one of 100000 is kept and an unlimited one
    // becomes 200000. An unprivileged process cannot raise it again.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most) return;
    limit.rlim_max = most;
    // setrlimit rejects a soft limit above the hard one.
    limit.rlim_cur = std::min(limit.rlim_cur, most);
    setrlimit(RLIMIT_RTTIME, &limit);
}

}  // namespace

bool rtkit_make_realtime(pid_t tid, int priority, char* why, size_t why_size) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection: closed again here, nothing of it outlives the call.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        say(why, why_size, error.name != nullptr ? error.name : "no system bus");
        dbus_error_free(&error);
        return false;
    }
    // By default libdbus ends the whole process when a bus connection drops.
    dbus_connection_set_exit_on_disconnect(bus, false);
    bool granted = false;
    // This read, the next and the request can each wait out kReplyTimeoutMs, about 6 s together.
    const int64_t max_priority = rtkit_property(bus, "MaxRealtimePriority", priority);
    limit_realtime_cpu(rtkit_property(bus, "RTTimeUSecMax", 200000));
    DBusMessage* call = dbus_message_new_method_call(kService, kObject, kInterface, "MakeThreadRealtime");
    if (call == nullptr) {
        say(why, why_size, "out of memory");
    } else {
        dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
        // Asking for 10 sends 10 under a maximum of 20 and 5 under a maximum of 5; the floor of 1
        // keeps a negative value from wrapping when made unsigned.
        dbus_uint32_t asked = static_cast<dbus_uint32_t>(std::max<int64_t>(1, std::min<int64_t>(priority, max_priority)));
        if (!dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &asked, DBUS_TYPE_INVALID)) {
            dbus_message_unref(call);
            say(why, why_size, "out of memory");
        } else if (DBusMessage* reply = call_rtkit(bus, call, why, why_size)) {
            granted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
            if (!granted) say(why, why_size, "refused");
            dbus_message_unref(reply);
        }
    }
    // libdbus requires a private connection to be closed before its last reference goes.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return granted;
}
