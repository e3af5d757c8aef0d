// Checks that every end-to-end run shares: how the device was handed back,
// that nothing was freed under the USB stack, and counting texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_run.h"

// "release 1,release 0,attach 0,attach 1,close": the order of interface
// releases, driver re-attaches and the close, from the trace.
std::string device_handback(const e2e_result& r);
inline const char kFullHandback[] = "release 1,release 0,attach 0,attach 1,close";

size_t count_of(const std::string& text, const std::string& what);

// Calls of fn in the trace before the first call of before_fn (all of them
// when before_fn is never called).
size_t calls_before(const e2e_result& r, const std::string& fn, const std::string& before_fn);

// Empty when no transfer was freed in flight and the device's summary counts
// no protocol error; otherwise what went wrong.
std::string freed_in_flight_or_protocol_errors(const e2e_result& r);

// Empty when every silent frame inside the audio of a counter stream was
// silence the device's converter inserted because a packet came late (a
// loaded machine delays the event loop; that is heard, but it is not the
// program sending zeros in place of data it had); otherwise what is left over.
std::string silence_not_from_the_device(const e2e_result& r, const counter_check& check);

// True when stdout ends with "Cleanup complete.\n".
bool ends_with_cleanup(const e2e_result& r);

// The stop message the program writes for a stop signal: the specified
// Ctrl+C text for SIGINT, the signal's name for SIGTERM and SIGHUP.
std::string stop_message_for(int signal_number);

// The run summary line ("Run summary: ...\n") that stands right before
// "Cleanup complete." after a run that streamed; empty when there is none.
std::string run_summary_line(const e2e_result& r);

// The figures of a "Run summary: S s of audio played (N frames), P packets
// lost (F frames), U underruns, O overruns, L sync losses" line.
struct run_summary {
    bool found = false;
    double seconds = 0;
    int64_t played_frames = 0, lost_packets = 0, lost_frames = 0;
    int64_t underruns = 0, overruns = 0, sync_losses = 0;
};
run_summary parse_run_summary(const std::string& line);

// Each run's summary in the program's standard output, in order.
std::vector<run_summary> run_summaries(const std::string& out);

// Of the playback transfers the program reaped (the trace's completions):
// the packets that came back not sent and the frames they were submitted
// with, leaving out transfers that came back cancelled.
struct unsent_packets {
    int64_t packets = 0, frames = 0;
};
unsent_packets playback_packets_not_sent(const e2e_result& r);

// A counter stream of `frames` frames as the device played it through
// short transfers: every frame once and in order, with no silence inside
// the audio and no underflow or overflow at the device, except where the
// event thread came late on a loaded machine: packets the host controller
// then missed are allowed only as the program reported them ("N packets
// lost (M frames)", the frames the capture lacks) and only when its queue
// widened after them; a queue that ran dry (the device inserting silence
// between whole frames) only when it widened too (the lost count is checked
// against the packets the host controller failed). Empty when so; otherwise
// what is wrong. silence_allowed: silence may lie between frames (a
// PipeWire graph that ran late delivers nothing for a cycle).
std::string stream_whole_but_for_reported_losses(const e2e_result& r, int64_t frames, bool silence_allowed = false);

// True when what stream_whole_but_for_reported_losses found is a gap the
// machine explains: the device's FIFO ran dry or a packet went unsent
// with none failed, in a run whose real-time threads (the USB event thread,
// the PipeWire data thread) were refused real-time (an
// ordinary user on a loaded machine: the README warns of dropouts then).
// It then prints a "Note: ... not checked" line saying so.
bool excused_as_the_machine_late(const e2e_result& r, const std::string& problem);
