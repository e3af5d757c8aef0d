#include "main/stop_request.h"

#include <cerrno>
#include <csignal>

#include "console/monitor_wake.h"
#include "console/stop_notice.h"
#include "stream/stream_types.h"

void sigint_handler(int signal_number) {
    const int saved_errno = errno;
    // The first request is noted and stops the run; the one flag is taken
    // in one step, so two signals arriving together on two threads cannot
    // both be the first. One after it hurries the stop along.
    if (!stop_requested.exchange(true)) {  // also ends a wait for the interface (--wait)
        if (is_running.exchange(false)) note_stop_signal(signal_number);
    } else {
        stop_hurried.store(true);
    }
    is_running.store(false);
    wake_monitor();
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
