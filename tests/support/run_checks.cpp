#include <csignal>
#include "run_checks.h"

#include <vector>

std::string device_handback(const e2e_result& r) {
    std::string steps;
    for (const trace_event& e : events_of(r.trace, "call")) {
        const std::string fn = event_text(e, "fn");
        std::string step;
        if (fn == "libusb_release_interface") step = "release " + event_text(e, "interface");
        if (fn == "libusb_attach_kernel_driver") step = "attach " + event_text(e, "interface");
        if (fn == "libusb_close") step = "close";
        if (step.empty()) continue;
        steps += (steps.empty() ? "" : ",") + step;
    }
    return steps;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t calls_before(const e2e_result& r, const std::string& fn, const std::string& before_fn) {
    size_t n = 0;
    for (const trace_event& e : events_of(r.trace, "call")) {
        const std::string name = event_text(e, "fn");
        if (name == before_fn) break;
        if (name == fn) ++n;
    }
    return n;
}

std::string freed_in_flight_or_protocol_errors(const e2e_result& r) {
    std::string problems;
    for (const trace_event& e : events_of(r.trace, "call", "libusb_free_transfer"))
        if (event_number(e, "in_flight") != 0) problems += "transfer " + event_text(e, "transfer") + " freed in flight; ";
    const std::vector<trace_event> summary = events_of(r.trace, "summary");
    if (summary.size() != 1) return problems + "no device summary in the trace";
    if (event_number(summary[0], "protocol_errors") != 0)
        problems += "protocol errors: " + event_text(summary[0], "protocol_errors");
    return problems;
}

bool ends_with_cleanup(const e2e_result& r) {
    const std::string cleanup = "Cleanup complete.\n";
    return r.out.size() >= cleanup.size() && r.out.compare(r.out.size() - cleanup.size(), cleanup.size(), cleanup) == 0;
}

std::string silence_not_from_the_device(const e2e_result& r, const counter_check& check) {
    int64_t inside = 0;
    for (const silence_run& gap : check.gaps) inside += gap.length;
    if (inside == 0) return "";
    const std::vector<trace_event> summary = events_of(r.trace, "summary");
    const int64_t inserted = summary.size() == 1 ? event_number(summary[0], "silence_inserted_since_audio", 0) : 0;
    if (inside <= inserted) return "";
    return std::to_string(inside) + " silent frames inside the audio, of which the device inserted only " +
           std::to_string(inserted) + ": " + describe(check);
}

std::string stop_message_for(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "\n\n\n\n\nCtrl+C detected, stopping...\n";
    case SIGTERM: return "\n\n\n\n\nSIGTERM received, stopping...\n";
    case SIGHUP: return "\n\n\n\n\nSIGHUP received (terminal closed), stopping...\n";
    default: return "\n\n\n\n\nStop requested, stopping...\n";
    }
}

std::string run_summary_line(const e2e_result& r) {
    const std::string cleanup = "Cleanup complete.\n";
    if (!ends_with_cleanup(r)) return "";
    const size_t end = r.out.size() - cleanup.size();
    const size_t start = r.out.rfind("Run summary: ", end);
    if (start == std::string::npos || (start > 0 && r.out[start - 1] != '\n')) return "";
    const std::string line = r.out.substr(start, end - start);
    return line.find('\n') == line.size() - 1 ? line : "";
}
