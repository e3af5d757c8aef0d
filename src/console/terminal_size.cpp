/*
 * Caches the width of standard output and asks the terminal again only after SIGWINCH has marked
 * the cached value stale.
 */
#include "console/terminal_size.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> g_is_terminal{false};
std::atomic<bool> g_stale{true};
std::atomic<int> g_columns{0};

void on_window_change(int) { g_stale.store(true); }

}  // namespace

void watch_terminal_size() {
    g_is_terminal.store(isatty(STDOUT_FILENO) == 1);
    g_stale.store(true);
    struct sigaction action = {};
    action.sa_handler = on_window_change;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

bool stdout_is_terminal() { return g_is_terminal.load(); }

int terminal_columns() {
    // The mark is cleared before the ioctl: a resize during the read sets it again, and the next
    // call re-reads.
    if (g_stale.exchange(false)) {
        struct winsize size = {};
        const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
        g_columns.store(known ? size.ws_col : 0);
    }
    return g_columns.load();
}
