// The simulated device's trace: one flat JSON object per line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct trace_event {
    std::map<std::string, std::string> fields;  // numbers kept as their text
};

// Parses flat objects of string and number values; lines that do not parse are skipped.
std::vector<trace_event> read_trace(const std::string& path);
bool parse_trace_line(const std::string& line, trace_event& event);

std::string event_text(const trace_event& event, const std::string& key);
int64_t event_number(const trace_event& event, const std::string& key, int64_t fallback = -1);
// Events whose "ev" is ev (and, when fn is given, whose "fn" is fn).
std::vector<trace_event> events_of(const std::vector<trace_event>& trace, const std::string& ev,
                                   const std::string& fn = "");
