/*
 * Builds each trace record as text in a trace_line and writes it to the file in one go. line_begin
 * opens the object, the field functions append to it with a leading comma, and trace_write closes
 * it, so calls must come in that order.
 */
#include "trace.h"

#include <cinttypes>

bool trace_open(trace_file& trace, const std::string& path) {
    trace.file = std::fopen(path.c_str(), "w");
    return trace.file != nullptr;
}

void trace_close(trace_file& trace) {
    if (trace.file != nullptr) std::fclose(trace.file);
    trace.file = nullptr;
}

bool trace_enabled(const trace_file& trace) { return trace.file != nullptr; }

// Starts the text afresh, so one trace_line can serve many records. The event name, like the keys,
// goes in unescaped and must need no escaping.
void line_begin(trace_line& line, int64_t time_us, const char* event) {
    line.text.clear();
    line.text += "{\"t\":";
    line.text += std::to_string(time_us);
    line.text += ",\"ev\":\"";
    line.text += event;
    line.text += '"';
}

void line_str(trace_line& line, const char* key, const std::string& value) {
    line.text += ",\"";
    line.text += key;
    line.text += "\":\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            line.text += '\\';
            line.text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            line.text += escaped;
        } else {
            line.text += c;
        }
    }
    line.text += '"';
}

void line_num(trace_line& line, const char* key, int64_t value) {
    line.text += ",\"";
    line.text += key;
    line.text += "\":";
    line.text += std::to_string(value);
}

void line_real(trace_line& line, const char* key, double value) {
    char number[40];
    std::snprintf(number, sizeof number, "%.6g", value);
    line.text += ",\"";
    line.text += key;
    line.text += "\":";
    line.text += number;
}

// JSON has no hexadecimal numbers, so 255 is written as the string "0xff".
void line_hex(trace_line& line, const char* key, uint64_t value) {
    char number[24];
    std::snprintf(number, sizeof number, "0x%" PRIx64, value);
    line_str(line, key, number);
}

// Closes the object, so the line needs line_begin before its next use.
void trace_write(trace_file& trace, trace_line& line) {
    if (trace.file == nullptr) return;
    line.text += "}\n";
    std::fwrite(line.text.data(), 1, line.text.size(), trace.file);
}
