/*
 * Judges a finished end-to-end run from its three records: the device's trace, the program's
 * output and the captured audio. Small helpers pull out calls, counts and summary lines;
 * stream_whole_but_for_reported_losses brings them together, holding the losses the program
 * reported against the packets the trace shows as failed and the frames that reached the capture.
 * Functions that look for a problem return its description, and an empty string when they find
 * none.
 */
#include <csignal>
#include "run_checks.h"

#include <cstdio>
#include <map>
#include <vector>

// Joins the matching calls in trace order, for example "release 1,attach 1,close", so a test can
// compare the whole sequence with one string. Other calls are passed over, and the calls' results
// are not looked at.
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
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Counting ends at the first before_fn. If that call never occurs, the count covers the whole
// trace, so a test that cares must check for it separately.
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
    // Without exactly one summary the protocol error count cannot be attributed to the run, so
    // that is itself a problem; transfers already found freed in flight stay in the text.
    if (summary.size() != 1) return problems + "no device summary in the trace";
    if (event_number(summary[0], "protocol_errors") != 0)
        problems += "protocol errors: " + event_text(summary[0], "protocol_errors");
    return problems;
}

bool ends_with_cleanup(const e2e_result& r) {
    const std::string cleanup = "Cleanup complete.\n";
    // The length is tested first because the subtraction is unsigned and would wrap for output
    // shorter than the message.
    return r.out.size() >= cleanup.size() && r.out.compare(r.out.size() - cleanup.size(), cleanup.size(), cleanup) == 0;
}

// Compares totals, not positions: gaps of 100 and 50 frames pass when the device inserted 150 and
// are reported when it inserted 149. Without a single summary the inserted count is taken as 0, so
// any silence inside the audio is reported.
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

// Gives the full text, leading blank lines and final newline included; a signal without a case of
// its own gets the general wording.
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
    // Takes the last summary before the cleanup message, which must begin a line.
    const size_t start = r.out.rfind("Run summary: ", end);
    if (start == std::string::npos || (start > 0 && r.out[start - 1] != '\n')) return "";
    const std::string line = r.out.substr(start, end - start);
    // The only newline must be the last character. This rejects a summary with other output
    // between it and the cleanup message.
    return line.find('\n') == line.size() - 1 ? line : "";
}

// Excuses just one kind of problem, and only when the output's first real-time line says a thread
// was refused. The printed note keeps the skipped check visible in the test log.
bool excused_as_the_machine_late(const e2e_result& r, const std::string& problem) {
    if (problem.rfind("a gap in the play-out with no packet lost", 0) != 0) return false;
    const size_t line = r.out.find("Real-time: ");
    if (line == std::string::npos) return false;
    const std::string realtime = r.out.substr(line, r.out.find('\n', line) - line);
    if (realtime.find(" refused") == std::string::npos) return false;
    std::printf("Note: a gapless play-out not checked: a thread ran without real-time and came late (%s).\n",
                problem.c_str());
    return true;
}

// Works from the strict case to the lenient one: with no packet lost every frame must be there,
// otherwise frames may be missing up to the number reported lost. silence_allowed waives the
// checks on silence inside the audio, but none of those on the frames themselves.
std::string stream_whole_but_for_reported_losses(const e2e_result& r, int64_t frames, bool silence_allowed) {
    if (!r.capture.ok) return "no capture";
    const std::vector<trace_event> summary = events_of(r.trace, "summary");
    if (summary.size() != 1) return "no device summary in the trace";
    // From the first audio on (a cold start at 44100 Hz underflows by design).
    const int64_t missing = event_number(summary[0], "missing_packet_since_audio", -1);
    const int64_t underflow = event_number(summary[0], "underflow_since_audio", -1);
    // The default of -1 makes a summary without this field fail here instead of passing as zero.
    if (event_number(summary[0], "overflow_since_audio", -1) != 0) return "overflow: " + r.sim_line("glitches");
    const std::vector<run_summary> summaries = run_summaries(r.out);
    if (summaries.empty()) return "no run summary";
    // Only the first summary in the output is used, while the failed packets below are counted
    // over the whole trace.
    const int64_t lost_packets = summaries.front().lost_packets, lost = summaries.front().lost_frames;
    // The packets that came back not sent (the host controller failed
    // them, or the device went away under them): what the program must
    // have counted as lost.
    const int64_t failed = playback_packets_not_sent(r).packets;
    // Both directions count: a loss the program kept quiet about fails just as one it made up
    // does.
    if (lost_packets != failed)
        return "the program reported " + std::to_string(lost_packets) + " packets lost, the host controller failed " +
               std::to_string(failed);
    const counter_check check = check_counter_capture(r.capture.frames);
    if (lost_packets == 0) {
        // The count is compared as well as the order, so a stream that is cut short yet otherwise
        // in sequence still fails.
        if (!check.ok || check.audio_frames != frames) return describe(check);
        if (missing == 0 && underflow == 0)
            return silence_allowed || check.gaps.empty() ? "" : "silence inside the audio: " + describe(check);
        // The device went without packets (the queue ran dry behind a late
        // event thread, which widens it) or its FIFO ran short: every frame
        // is still there, and the silence between them is the device's.
        if (missing > 0 && r.out.find("\nPlayback queue widened") == std::string::npos)
            return "the queue ran dry and never widened: " + r.sim_line("glitches");
        return silence_allowed ? "" : silence_not_from_the_device(r, check);
    }
    // Packets lost only before the first audio (a slow start, a sanitizer
    // build) carried silence: the stream must be whole, nothing need widen.
    if (missing == 0 && check.ok && check.audio_frames == frames)
        return silence_allowed || check.gaps.empty() ? "" : silence_not_from_the_device(r, check);
    if (r.out.find("\nPlayback queue widened") == std::string::npos) return "packets were lost and the queue never widened";
    const counter_runs runs = find_counter_runs(r.capture.frames);
    if (runs.foreign != 0) return std::to_string(runs.foreign) + " frames that are no counter frame or go backwards";
    if (runs.runs.empty()) return "no audio";
    // Counter frames start at 1, so audio missing at either end fails even when the program
    // reported it as lost.
    if (runs.runs.front().first != 1 || runs.runs.back().last != frames)
        return "the stream runs from " + std::to_string(runs.runs.front().first) + " to " +
               std::to_string(runs.runs.back().last);
    int64_t skipped = 0;
    // Adds up the holes between neighbouring runs: 1 to 1000 followed by 1049 to 5000 skips 1049 -
    // 1000 - 1 = 48 frames.
    for (size_t i = 1; i < runs.runs.size(); ++i) skipped += runs.runs[i].first - runs.runs[i - 1].last - 1;
    // Fewer skipped than reported is fine, because a lost packet may have carried silence instead
    // of counter frames.
    if (skipped > lost) return std::to_string(skipped) + " frames missing, " + std::to_string(lost) + " reported lost";
    // The device may have run dry after the missed packets: silence it inserted.
    return silence_allowed ? "" : silence_not_from_the_device(r, check);
}

run_summary parse_run_summary(const std::string& line) {
    run_summary s;
    long long played = 0, packets = 0, lost = 0, underruns = 0, overruns = 0, sync = 0;
    // found requires all seven numbers. On a partial match the values read so far are still copied
    // and the rest stay 0, so callers must look at found first.
    s.found = std::sscanf(line.c_str(),
                          "Run summary: %lf s of audio played (%lld frames), %lld packets lost (%lld frames), %lld "
                          "underruns, %lld overruns, %lld sync losses",
                          &s.seconds, &played, &packets, &lost, &underruns, &overruns, &sync) == 7;
    s.played_frames = played, s.lost_packets = packets, s.lost_frames = lost;
    s.underruns = underruns, s.overruns = overruns, s.sync_losses = sync;
    return s;
}

std::vector<run_summary> run_summaries(const std::string& out) {
    std::vector<run_summary> all;
    // Only matches at the start of a line count. A line that does not parse is still added, with
    // found false, so the list's size is the number of summary lines and not of readable ones.
    for (size_t at = out.find("Run summary: "); at != std::string::npos; at = out.find("Run summary: ", at + 1))
        if (at == 0 || out[at - 1] == '\n') all.push_back(parse_run_summary(out.substr(at, out.find('\n', at) - at)));
    return all;
}

unsent_packets playback_packets_not_sent(const e2e_result& r) {
    // Each completion's transfer was submitted last with packet_bytes in its
    // packets; what came back sent is its actual_length.
    std::map<std::string, int64_t> submitted;
    unsent_packets unsent;
    for (const trace_event& e : r.trace) {
        const std::string ev = event_text(e, "ev");
        // Transfers are reused, so each submission overwrites the last size; reading the trace in
        // order means a completion meets the size it was submitted with.
        if (ev == "call" && event_text(e, "fn") == "libusb_submit_transfer" && event_number(e, "endpoint") == 2)
            submitted[event_text(e, "transfer")] = event_number(e, "packet_bytes", 0);
        if (ev != "complete" || event_number(e, "endpoint") != 2) continue;
        // Cancelled transfers are left out, so packets dropped by cancelling do not count as
        // failed.
        if (event_text(e, "status").find("TRANSFER_CANCELLED") != std::string::npos) continue;
        const int64_t packets = event_number(e, "failed_packets", 0);
        unsent.packets += packets;
        // Bytes become frames at 12 each: 2880 submitted and 2304 sent leave 576 bytes, or 48
        // frames.
        if (packets > 0) unsent.frames += (submitted[event_text(e, "transfer")] - event_number(e, "actual_length", 0)) / 12;
    }
    return unsent;
}
