// The simulated device as the fuzz targets use it: one streaming device at
// a time (reopened when a target asks for another rate), and a way to take a
// resubmitted transfer back from it without running its handler again.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// An invariant of the stream broken: says which and aborts, so that libFuzzer
// keeps the input that broke it.
[[noreturn]] inline void fuzz_fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) fuzz_fail(#condition); \
    } while (0)

// Standard output goes nowhere: the handlers' console messages would only
// slow the loop down. libFuzzer reports on standard error.
void fuzz_silence_stdout();

// A device streaming at rate; nullptr aborts (the simulation is broken).
libusb_device_handle* fuzz_device_at(int32_t rate);

// True while the device holds the transfer.
bool fuzz_in_flight(const libusb_transfer* transfer);

// Cancels the transfer if it is in flight and passes events until the device
// has given it back, with no handler called. Aborts if it never comes back.
void fuzz_take_back(libusb_transfer* transfer);

// Protocol errors the device has recorded since it was opened.
uint64_t fuzz_protocol_errors();

// The next submission is refused with LIBUSB_ERROR_IO.
void fuzz_refuse_next_submission();
void fuzz_clear_refusals();
