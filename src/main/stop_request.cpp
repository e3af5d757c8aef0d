#include "main/stop_request.h"

#include <cerrno>
#include <csignal>

#include "console/monitor_wake.h"
#include "console/stop_notice.h"
#include "stream/stream_types.h"

void sigint_handler(int signal_number) {
    const int saved_errno = errno;
    stop_requested.store(true);  // also ends a wait for the interface (--wait)
    // Only the first request counts: the flag is taken in one step, so two
    // signals arriving together on two threads cannot both be noted.
    if (is_running.exchange(false)) {
        note_stop_signal(signal_number);
        wake_monitor();
    }
    errno = saved_errno;
}

void install_stop_handlers() {
    init_monitor_wake();
    struct sigaction action = {};
    action.sa_handler = sigint_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}
