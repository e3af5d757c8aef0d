// Options, their checks, the usage text and the start-up report.
#pragma once

#include <cstdint>

#include "stream_types.h"

struct command_line {
    int32_t rate = 0;            // 0: not given
    int32_t profile_index = -1;  // -1: not given
    const char* pipe_path = nullptr;
    bool minimal_log = false;
    int32_t log_interval_ms = 100;
};

inline constexpr int32_t kMinLogIntervalMs = 1;
inline constexpr int32_t kMaxLogIntervalMs = 60000;

// Reads the arguments after the program name, left to right. Unknown words are skipped.
command_line parse_command_line(int argc, char** argv);

// The rows an accepted command line selects.
struct stream_selection {
    const rate_config* config = nullptr;
    const latency_profile* profile = nullptr;
};

// Checks the settings in order; on the first failure writes its error line (if
// it has one) and the usage text to standard error and returns false.
bool select_stream(const command_line& options, const char* program, stream_selection& selection);

void print_usage(const char* program);
void print_startup_report(const command_line& options, const stream_selection& selection);

// The first stage of a run: reads and checks the arguments and, once they are
// accepted, prints the start-up report. False means the run ends with status 1;
// nothing has been opened or started by then.
bool accept_command_line(int argc, char** argv, command_line& options, stream_selection& selection);
