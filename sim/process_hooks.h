// What the simulation does to the process around the device: signals sent
// from one of its own threads at simulated times, a signal raised on the
// program's own thread inside an output call or while one of the program's
// threads holds a mutex, thread creation refused on demand, and the moment
// the program's handler received its first stop signal. The interposed
// calls (pthread_create, pthread_mutex_lock, signal, sigaction and the
// standard output calls) pass straight through unless a key arms them.
#pragma once

#include <cstdint>

#include "sim_config.h"

// A context starts (the face's lock held): arms what config asks for.
void hooks_begin(const sim_config& config);
// The context ends (the face's lock held): disarms, and the signal thread leaves.
void hooks_end();
// The program's first playback submission: counted hooks start counting.
void hooks_stream_started();
// CLOCK_MONOTONIC nanoseconds at which a handler the program installed for
// SIGINT, SIGTERM or SIGHUP first ran since hooks_begin; 0 when none did.
int64_t hooks_stop_signal_ns();
