// For tests that link the simulated device in place of libusb: open it ready
// to stream, steer it, and read what it saw.
#pragma once

#include <libusb.h>

#include <cstdint>

extern "C" {

// The configuration the next libusb_init uses instead of BRINDLECAST_SIM
// (the same "key=value,..." text); nullptr returns to the environment.
void sim_probe_set_config(const char* config);

// libusb_init, open, detach the kernel drivers, configuration 1, both
// interfaces claimed in alt 1 and the ten configuration requests for rate, so
// the device streams. nullptr on any failure (the context is ended again).
libusb_device_handle* sim_probe_open_streaming(int rate);

// 1 while the transfer is submitted and its completion not yet delivered.
int sim_probe_in_flight(const struct libusb_transfer* transfer);
int sim_probe_in_flight_count(void);
// Takes a transfer that a handler resubmitted back from the device without
// calling its handler again: cancels it and passes events (with no wait)
// until the device has given it back. 0 when it is no longer in flight.
int sim_probe_take_back(struct libusb_transfer* transfer);

// The next count submissions (either endpoint) return libusb_error.
void sim_probe_refuse_next_submissions(int count, int libusb_error);

// Cancels nothing itself: passes events until nothing is in flight (callers
// cancel first; gives up after 5 s of real time), then closes and ends libusb.
void sim_probe_finish(libusb_device_handle* handle);

// What the device saw in the running context (0 when none runs).
uint64_t sim_probe_protocol_errors(void);
uint64_t sim_probe_protocol_errors_of(const char* kind);
uint64_t sim_probe_glitches(void);             // underflow + overflow + missing packet
uint64_t sim_probe_glitches_since_audio(void);
uint64_t sim_probe_underflows(void);
uint64_t sim_probe_overflows(void);
uint64_t sim_probe_missing_packets(void);
uint64_t sim_probe_frames_played(void);
uint64_t sim_probe_audio_frames(void);
uint64_t sim_probe_packets_played(void);
uint64_t sim_probe_feedback_packets(void);
int sim_probe_fifo_level(void);
int sim_probe_streaming(void);                 // 1 once "Enable Streaming" was accepted
int sim_probe_kernel_driver_bound(int interface_number);
int sim_probe_reattach_count(int interface_number);
int64_t sim_probe_now_us(void);                // simulated time of the running context
}
