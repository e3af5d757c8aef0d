// The simulated US-144MKII itself: enumeration and interfaces, the ten
// configuration requests, the sample clock with its rate feedback, the
// playback FIFO that the converter drains, glitch and protocol-error
// accounting. Plain C++: every call carries the simulated time in
// microseconds and transfers are known only by an opaque key, so any front
// end (the libusb face, or a test) can drive it.
#pragma once

#include <cstdint>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "capture_wav.h"
#include "sim_clock.h"
#include "sim_config.h"
#include "trace.h"

inline constexpr int kSimMaxPacketBytes = 168;  // playback endpoint's room per microframe (14 frames)
inline constexpr int kSimFeedbackPacketBytes = 3;
inline constexpr uint8_t kSimPlaybackEndpoint = 0x02;
inline constexpr uint8_t kSimFeedbackEndpoint = 0x81;
inline constexpr int kSimHistoryMs = 8192;  // feedback values kept for transfers still to complete

struct model_packet_result {
    int status = 0;
    int actual_length = 0;
    uint8_t value = 0;  // feedback packets: the byte 0 the device sends
};

struct model_completion {
    void* key = nullptr;
    uint8_t endpoint = 0;
    int status = 0;
    int actual_total = 0;
    int64_t due_us = 0;
    std::vector<model_packet_result> packets;
};

enum class transfer_phase { scheduled, ready };

struct model_transfer {
    void* key = nullptr;
    int handle_id = 0;
    uint8_t endpoint = 0;
    int num_packets = 0;
    std::vector<int> lengths;     // as requested
    std::vector<uint8_t> data;    // playback: the packets as submitted, back to back
    int64_t first_slot = 0;       // first microframe (playback) or millisecond (feedback)
    int64_t missed_before = 0;    // playback: its packets before this microframe came too late for the host controller
    int forced_status = 0;        // a whole-transfer fault, 0 for none
    int64_t deadline_us = INT64_MAX;  // submission + timeout: libusb times it out here
    bool stuck = false;           // met a silent endpoint: completes only by timeout or cancel
    int64_t cancel_at_us = -1;    // playback, cancelled: the host controller takes it off the endpoint here
    transfer_phase phase = transfer_phase::scheduled;
    int64_t deliver_after_pass = -1;  // cancelled: only passes after this one see it
    uint64_t ready_order = 0;
    model_completion completion;
};

struct glitch_counts {
    uint64_t underflow = 0;
    uint64_t overflow = 0;
    uint64_t missing_packet = 0;
};

struct fault_state {
    sim_fault fault;
    int remaining = 0;
};

// handler_cpu: what the program's completion handlers cost on their
// thread's CPU clock, by endpoint (0: playback, 1: feedback), and how much
// of it was the simulation's own calls made from inside them.
struct handler_cost {
    uint64_t calls[2] = {0, 0};
    int64_t cpu_ns[2] = {0, 0};
    int64_t sim_ns = 0;
};

struct device_model {
    sim_config config;
    handler_cost handlers;
    trace_file trace;
    capture_wav capture;
    FILE* playout = nullptr;  // play-out stamps (playout=)
    sim_time_base time_base;

    // Enumeration and interfaces.
    int open_handles = 0;
    int next_handle_id = 1;
    bool unplugged = false;
    bool kernel_bound[2] = {false, false};
    bool claimed[2] = {false, false};
    int alt_setting[2] = {0, 0};
    int configuration = 0;
    int detach_count[2] = {0, 0};
    int reattach_count[2] = {0, 0};

    // What the configuration requests told the device.
    int rate_capture_ep = 0;
    int rate_playback_ep = 0;
    int rate_register = 0;
    int requests_seen[10] = {};
    bool streaming_enabled = false;
    bool ever_streamed = false;
    int rate = 0;
    int nominal_frames = 0;
    int rate_changes = 0;  // the device configured for another rate after its stream stopped

    // Sample clock, run microframe by microframe from streaming enable on.
    sample_clock clock;
    int64_t next_microframe = 0;
    int frames_this_ms = 0;
    std::vector<int> reported_per_ms;  // ring of kSimHistoryMs feedback values
    int jitter_carry = 0;
    uint32_t random_state = 1;

    // Transfers submitted and not yet handed back to the program.
    std::vector<model_transfer> transfers;
    std::vector<void*> orphans;  // in flight when their handle closed; never completed
    int64_t playback_end_microframe = 0;
    int64_t feedback_end_ms = 0;
    uint64_t ready_counter = 0;
    int64_t pass_seq = 0;

    // Device FIFO and converter.
    std::vector<uint8_t> fifo;  // capacity frames of 6 bytes
    int fifo_capacity = 0;
    int fifo_start = 0;
    int fifo_read = 0;
    int fifo_count = 0;
    bool converter_running = false;
    bool converter_started = false;

    // Stream accounting.
    int64_t first_playback_submit_us = -1;
    bool stream_active = false;   // from the first played packet ...
    bool stream_stopped = false;  // ... until an unplug or release
    bool audio_started = false;   // the converter has played a non-silent frame
    uint64_t frames_played = 0;
    uint64_t audio_frames = 0;
    uint64_t silence_inserted = 0;
    uint64_t silence_inserted_since_audio = 0;  // the converter ran dry after the first audio
    uint64_t packets_played = 0;
    glitch_counts glitches;
    glitch_counts glitches_since_audio;
    // Gaps and dry runs not yet followed by another packet: the silence after
    // the last packet is the end of the stream, not a glitch, so these count
    // only once the stream goes on.
    glitch_counts pending_glitches;
    glitch_counts pending_since_audio;
    uint64_t trailing_silence_microframes = 0;  // gaps that no packet followed
    std::map<std::string, uint64_t> protocol_errors;
    uint64_t protocol_error_total = 0;
    uint64_t feedback_packets = 0;
    int feedback_min_seen = 256;
    int feedback_max_seen = -1;
    uint64_t completions = 0;
    uint64_t submissions = 0;
    int transfers_allocated = 0;  // libusb_alloc_transfer calls, for alloc_fail
    int control_transfers = 0;    // libusb_control_transfer calls, for signal_in_request
    int submit_counts[3] = {};    // submissions counted for submit_error: either endpoint, 0x02, 0x81
    uint32_t cancel_random = 1;   // the random part of each cancellation's delay
    int64_t clock_us = 0;         // the latest simulated time the device has been told

    // The stop request and gaps in the audio, for the verdict.
    int64_t first_cancel_us = -1;
    // Playback completions delivered and not submitted again (yet), by
    // transfer, at their delivery; the earliest of those left at the first
    // cancel is when the program let the stream go.
    std::map<const void*, int64_t> playback_let_go;
    int64_t let_go_us = -1;
    int64_t stop_request_us = -1;    // the first stop signal the program received (set by the face)
    int64_t gap_since_us = -1;       // start of the gap that no packet has followed yet (since audio)
    int64_t trailing_gap_us = -1;    // that gap, when the stream stopped in it
    int64_t first_audio_us = -1;

    // Presence on the bus: a device that comes later, goes and comes back.
    bool arrival_announced = false;  // present_after_ms: the arrival has happened
    bool unplug_done = false;
    int64_t replug_due_us = INT64_MAX;
    int generation = 1;              // handles of an earlier generation belong to a device that went away
    std::vector<int> hotplug_events;  // LIBUSB_HOTPLUG_EVENT_* not yet delivered, in order

    // Faults still to come.
    std::vector<fault_state> fb_value, fb_empty, fb_packet_error, fb_status, pb_packet_error, pb_status, refuse, late_pass;
    int probe_refuse_count = 0;
    int probe_refuse_error = 0;
    bool signal_fired = false;

    std::map<std::string, uint64_t> traced_per_kind;  // rate limit of repeated trace lines
};

// Life of the model (libusb_init .. libusb_exit).
void model_begin(device_model& m, const sim_config& config);
// Summary lines ("[sim] ..." on stderr unless disabled, one JSON line in the trace); closes the files.
void model_end(device_model& m, int64_t now_us);
std::vector<std::string> model_summary_lines(const device_model& m);
// The stop request: the first stop signal the program received, or else the
// first cancel (-1: neither).
int64_t model_stop_request_us(const device_model& m);
// Why the run is not clean ("" when it is): protocol errors, no audio, a
// glitch after the first audio, or a stream that stopped before the stop.
std::string model_not_clean_because(const device_model& m);

void model_protocol_error(device_model& m, int64_t now_us, const char* kind, const std::string& detail);

// Enumeration and interfaces; results are libusb error codes.
int model_open(device_model& m, int64_t now_us);  // handle id, 0 when absent
void model_close(device_model& m, int64_t now_us, int handle_id);
int model_kernel_driver_active(device_model& m, int interface_number);
int model_detach_kernel_driver(device_model& m, int interface_number);
int model_attach_kernel_driver(device_model& m, int interface_number);
int model_set_configuration(device_model& m, int configuration);
int model_claim_interface(device_model& m, int interface_number);
int model_release_interface(device_model& m, int64_t now_us, int interface_number);
int model_set_alt_setting(device_model& m, int interface_number, int alt_setting);

// A control transfer; returns bytes transferred or a libusb error.
int model_control(device_model& m, int64_t now_us, uint8_t request_type, uint8_t request, uint16_t value,
                  uint16_t index, uint8_t* data, uint16_t length);

// An isochronous submission: packet lengths as requested, total_length the
// transfer's length, buffer its data (read at submission for playback).
// timeout_ms as libusb's transfer timeout (0: none). Refusals are libusb's
// and usbfs's: LIBUSB_ERROR_BUSY in flight, LIBUSB_ERROR_INVALID_PARAM for a
// packet over the endpoint's room or packets past total_length,
// LIBUSB_ERROR_NO_DEVICE after an unplug; nothing is scheduled then.
int model_submit(device_model& m, int64_t now_us, void* key, int handle_id, uint8_t endpoint, int num_packets,
                 const int* lengths, int total_length, const uint8_t* buffer, unsigned timeout_ms = 0);
// 0 for a transfer in flight: it comes back CANCELLED cancel_delay_ms (plus
// a random part) later; LIBUSB_ERROR_NOT_FOUND when it is not in flight or
// already being cancelled. A cancelled playback transfer goes on playing
// until then (the host controller has not stopped it yet); its packets
// after that are dropped, and the transfers queued behind it play on.
int model_cancel(device_model& m, int64_t now_us, void* key);
// The device is on the bus now (present, arrived, not unplugged).
bool model_device_present(const device_model& m, int64_t now_us);
bool model_in_flight(const device_model& m, const void* key);
// The program lets go of a transfer (free): true if it was still in flight
// (recorded as a protocol error; the model forgets it and never touches it).
bool model_forget(device_model& m, int64_t now_us, void* key);
int model_in_flight_count(const device_model& m);

// Runs the device up to now_us (but not past a pending unplug).
void model_advance(device_model& m, int64_t now_us);
// The signal to raise now (once), or 0; only an event pass asks, so the
// signal is raised by the thread passing events, outside any handler.
int model_due_signal(device_model& m, int64_t now_us);
// Time-driven events of an event pass: the unplug, once every completion
// that came before it has been delivered (so their handlers resubmit to a
// device that is still there, as they would on a real bus).
void model_timed_events(device_model& m, int64_t now_us);
// Starts an event pass; completions cancelled in earlier passes become visible.
void model_begin_pass(device_model& m);
// Moves every completion the current pass may deliver (due by the latest
// time the device was advanced to) into out, in order.
void model_take_due(device_model& m, std::vector<model_completion>& out);
// Earliest simulated time at which something becomes due (INT64_MAX if none).
int64_t model_next_event_us(const device_model& m);
// An event pass about to deliver `done` at now_us: how many microseconds
// late it delivers them (a late_pass fault that is due and the pass has a
// playback completion), 0 for on time.
int64_t model_take_late_pass_us(device_model& m, int64_t now_us, const std::vector<model_completion>& done);
