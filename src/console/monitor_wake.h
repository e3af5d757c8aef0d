// Waking the monitor thread: it sleeps until its next report is due or until
// something that must be shown at once (a stop request, the start of the
// display) wakes it. The wake is a semaphore post, safe in a signal handler.
#pragma once

// Makes the wake ready; before this, wake_monitor does nothing and
// wait_for_wake only sleeps. Called once, before any signal handler that
// wakes the monitor is installed.
void init_monitor_wake();

// Wakes the monitor thread from its wait (safe in a signal handler).
void wake_monitor();

// Waits until woken or until the CLOCK_MONOTONIC time, in nanoseconds.
void wait_for_wake(long long until_ns);
