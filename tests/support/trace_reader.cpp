/*
 * Turns a trace file into events and looks fields up in them. read_trace hands its lines to
 * parse_trace_line, which walks one object with a single index that the two helpers advance past
 * what they consume. Values are stored as text whether quoted or not, so event_number converts
 * only when asked, and events_of filters through event_text.
 */
#include "trace_reader.h"

#include <cstdlib>
#include <fstream>

namespace {

void skip_spaces(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Expects i on the opening quote and leaves it just past the closing one; false if either quote is
// missing, with i possibly moved.
bool read_string(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            if (s[i] == 'u' && i + 4 < s.size()) {
                out += static_cast<char>(std::strtol(s.substr(i + 1, 4).c_str(), nullptr, 16));
                // Lands on the last hex digit; the shared ++i below steps past it.
                i += 4;
            } else {
                out += s[i] == 'n' ? '\n' : s[i];
            }
        } else {
            out += s[i];
        }
        ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
}

}  // namespace

// Stops at the first closing brace and ignores what follows. On false, event holds the fields read
// before the failure; a repeated key keeps its last value.
bool parse_trace_line(const std::string& line, trace_event& event) {
    event.fields.clear();
    size_t i = 0;
    skip_spaces(line, i);
    if (i >= line.size() || line[i] != '{') return false;
    ++i;
    for (;;) {
        skip_spaces(line, i);
        if (i < line.size() && line[i] == '}') return true;
        std::string key, value;
        if (!read_string(line, i, key)) return false;
        skip_spaces(line, i);
        if (i >= line.size() || line[i] != ':') return false;
        ++i;
        skip_spaces(line, i);
        if (i < line.size() && line[i] == '"') {
            if (!read_string(line, i, value)) return false;
        } else {
            // An unquoted value runs to the next comma or brace; 12 followed by a space is kept as
            // "12".
            const size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
            value = line.substr(start, i - start);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            if (value.empty()) return false;
        }
        event.fields[key] = value;
        skip_spaces(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}') return true;
        return false;
    }
}

std::vector<trace_event> read_trace(const std::string& path) {
    std::vector<trace_event> events;
    std::ifstream file(path);
    std::string line;
    trace_event event;
    while (std::getline(file, line))
        if (parse_trace_line(line, event)) events.push_back(event);
    return events;
}

std::string event_text(const trace_event& event, const std::string& key) {
    auto it = event.fields.find(key);
    return it == event.fields.end() ? std::string() : it->second;
}

// The number must reach the end of the text: "12" gives 12, while "1.5" stops at the point and
// gives fallback, as a missing key does.
int64_t event_number(const trace_event& event, const std::string& key, int64_t fallback) {
    auto it = event.fields.find(key);
    if (it == event.fields.end()) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    return end != nullptr && *end == '\0' ? v : fallback;
}

std::vector<trace_event> events_of(const std::vector<trace_event>& trace, const std::string& ev,
                                   const std::string& fn) {
    std::vector<trace_event> out;
    for (const trace_event& e : trace)
        if (event_text(e, "ev") == ev && (fn.empty() || event_text(e, "fn") == fn)) out.push_back(e);
    return out;
}
