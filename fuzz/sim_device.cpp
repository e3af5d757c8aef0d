/*
 * Keeps a single simulated streaming device open across fuzz inputs and forwards the remaining
 * calls to the sim_probe functions. g_handle and g_rate remember the open device, so asking for
 * the same rate again returns the same handle, while a new rate finishes the old device first and
 * then opens another.
 */
#include "sim_device.h"

#include <fcntl.h>
#include <unistd.h>

#include "sim_probe.h"

namespace {

libusb_device_handle* g_handle = nullptr;
int32_t g_rate = 0;

}  // namespace

void fuzz_silence_stdout() {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0) return;
    // STDOUT_FILENO now has its own reference to /dev/null, so null_fd can be closed.
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

libusb_device_handle* fuzz_device_at(int32_t rate) {
    if (g_handle != nullptr && g_rate == rate) return g_handle;
    if (g_handle != nullptr) sim_probe_finish(g_handle);
    sim_probe_set_config("summary=0");
    g_handle = sim_probe_open_streaming(rate);
    g_rate = rate;
    if (g_handle == nullptr) fuzz_fail("the simulated device does not open");
    return g_handle;
}

bool fuzz_in_flight(const libusb_transfer* transfer) { return sim_probe_in_flight(transfer) != 0; }

void fuzz_take_back(libusb_transfer* transfer) {
    if (sim_probe_take_back(transfer) != 0) fuzz_fail("a cancelled transfer never came back");
}

uint64_t fuzz_protocol_errors() { return sim_probe_protocol_errors(); }

void fuzz_refuse_next_submission() { sim_probe_refuse_next_submissions(1, LIBUSB_ERROR_IO); }

void fuzz_clear_refusals() { sim_probe_refuse_next_submissions(0, 0); }
