// The trace: one JSON object per line for every call the program makes,
// every completion, every protocol error and (rate-limited) every glitch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct trace_file {
    FILE* file = nullptr;
};

// One line under construction: {"t":..,"ev":"..",...}.
struct trace_line {
    std::string text;
};

bool trace_open(trace_file& trace, const std::string& path);
void trace_close(trace_file& trace);
bool trace_enabled(const trace_file& trace);

void line_begin(trace_line& line, int64_t time_us, const char* event);
void line_str(trace_line& line, const char* key, const std::string& value);
void line_num(trace_line& line, const char* key, int64_t value);
void line_real(trace_line& line, const char* key, double value);
void line_hex(trace_line& line, const char* key, uint64_t value);
void trace_write(trace_file& trace, trace_line& line);
