// The monitor thread: the stream's health, once per period, as a five-line
// dashboard or a single status line.
#pragma once

#include <cstdio>

#include "stream_types.h"

// Thread entry (pthread form); arg is the logger_args. Returns nullptr once
// is_running is seen clear at the top of a pass.
void* logging_thread_func(void* arg);

// One dashboard frame / one status line for the state as it stands (the
// caller holds the lock and flushes). Plain functions so they can be checked
// as text.
void write_dashboard_frame(std::FILE* out, const stream_state& state);
void write_status_line(std::FILE* out, const stream_state& state);
