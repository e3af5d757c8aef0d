/*
 * Lets a test drive the simulated device through ordinary libusb calls and look at the model
 * behind them. Opening, taking back a transfer and finishing go through the libusb interface,
 * while the readers and the refusal setting reach the model directly under the lock of sim_face().
 * The readers share read_model, which yields zero when no model exists. No lock is held across the
 * libusb calls made here. A test chooses the configuration first, then opens, streams, reads the
 * counters and finishes.
 */
#include "sim_probe.h"

#include <string>

#include "face_state.h"

namespace {

// Pairs of sample rate and register value; the value travels in the eighth request of
// send_configuration.
constexpr int kProbeRates[4][2] = {{44100, 0x1000}, {48000, 0x1002}, {88200, 0x1008}, {96000, 0x100a}};

// Runs read on the model with the lock held and returns its result, or a value-initialised one (0
// for numbers) when there is no model. The lock is a plain std::mutex, so read must not call
// another probe function: that would lock it twice in one thread.
template <typename Read>
auto read_model(Read read) -> decltype(read(std::declval<const device_model&>())) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return {};
    return read(*f.model);
}

// Sends the ten requests in array order and stops at the first that fails, so a false result can
// leave the device partly configured.
bool send_configuration(libusb_device_handle* h, int rate, uint16_t register_value) {
    // Lowest byte first: 96000 is 0x17700 and goes out as 00 77 01, which is why two bytes would
    // not do.
    unsigned char rate_bytes[3] = {static_cast<unsigned char>(rate), static_cast<unsigned char>(rate >> 8),
                                   static_cast<unsigned char>(rate >> 16)};
    unsigned char status = 0;
    struct step {
        uint8_t type, request;
        uint16_t value, index;
        unsigned char* data;
        uint16_t length;
    } steps[10] = {
        {0xc0, 0x49, 0x0000, 0x0000, &status, 1},     {0x40, 0x49, 0x0010, 0x0000, nullptr, 0},
        {0x22, 0x01, 0x0100, 0x0086, rate_bytes, 3},  {0x22, 0x01, 0x0100, 0x0002, rate_bytes, 3},
        {0x40, 0x41, 0x0d04, 0x0101, nullptr, 0},     {0x40, 0x41, 0x0e00, 0x0101, nullptr, 0},
        {0x40, 0x41, 0x0f00, 0x0101, nullptr, 0},     {0x40, 0x41, register_value, 0x0101, nullptr, 0},
        {0x40, 0x41, 0x110b, 0x0101, nullptr, 0},     {0x40, 0x49, 0x0030, 0x0000, nullptr, 0},
    };
    // libusb_control_transfer returns the number of bytes moved, so 0 is a success for the
    // requests without data and only a negative result is an error.
    for (const step& s : steps)
        if (libusb_control_transfer(h, s.type, s.request, s.value, s.index, s.data, s.length, 1000) < 0) return false;
    return true;
}

}  // namespace

extern "C" {

// The flag is kept apart from the text so that an empty string still counts as an override, while
// nullptr removes it.
void sim_probe_set_config(const char* config) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    f.has_config_override = config != nullptr;
    f.config_override = config != nullptr ? config : "";
}

libusb_device_handle* sim_probe_open_streaming(int rate) {
    int register_value = -1;
    for (const auto& r : kProbeRates)
        if (r[0] == rate) register_value = r[1];
    // An unsupported rate is refused before libusb_init, so there is nothing to undo yet.
    if (register_value < 0) return nullptr;
    if (libusb_init(nullptr) < 0) return nullptr;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0644, 0x8020);
    // From here ok carries the outcome: once it is false the remaining steps are skipped and
    // control falls through to the shared clean-up at the end.
    bool ok = h != nullptr;
    for (int i = 0; ok && i < 2; ++i)
        if (libusb_kernel_driver_active(h, i) == 1) ok = libusb_detach_kernel_driver(h, i) == 0;
    if (ok) {
        // LIBUSB_ERROR_BUSY is tolerated and the set-up goes on to claim the interfaces; other
        // errors end it.
        const int result = libusb_set_configuration(h, 1);
        ok = result >= 0 || result == LIBUSB_ERROR_BUSY;
    }
    // libusb wants an interface claimed before its alternate setting is changed, hence the order
    // within the condition.
    for (int i = 0; ok && i < 2; ++i)
        ok = libusb_claim_interface(h, i) == 0 && libusb_set_interface_alt_setting(h, i, 1) == 0;
    ok = ok && send_configuration(h, rate, static_cast<uint16_t>(register_value));
    if (ok) return h;
    // The handle has to be closed before its context ends, and it is null when the open itself
    // failed.
    if (h != nullptr) libusb_close(h);
    libusb_exit(nullptr);
    return nullptr;
}

int sim_probe_in_flight(const struct libusb_transfer* transfer) {
    return read_model([&](const device_model& m) { return model_in_flight(m, transfer) ? 1 : 0; });
}

// Returns 0 at once for a transfer that is not in flight. A result of -1 means it is still with
// the device after the last pass, so the caller must not free or reuse it.
int sim_probe_take_back(struct libusb_transfer* transfer) {
    if (!sim_probe_in_flight(transfer)) return 0;
    const libusb_transfer_cb_fn handler = transfer->callback;
    // The empty callback receives the cancelled completion; the real handler might submit the
    // transfer again and the loop below would never see it idle.
    transfer->callback = [](libusb_transfer*) {};
    libusb_cancel_transfer(transfer);
    // The cancelled transfer comes back some milliseconds later, in a later
    // pass: pass events until it has (at most about 2 s).
    for (int pass = 0; pass < 200 && sim_probe_in_flight(transfer); ++pass) {
        // Waits up to 10 ms per pass, so 200 passes make the 2 s limit. The in-flight check has
        // released the lock by the time events are handled.
        struct timeval wait = {0, 10000};
        libusb_handle_events_timeout_completed(nullptr, &wait, nullptr);
    }
    // Restored in both outcomes, so the caller can submit the transfer again with its own handler.
    transfer->callback = handler;
    return sim_probe_in_flight(transfer) ? -1 : 0;
}

int sim_probe_in_flight_count(void) {
    return read_model([](const device_model& m) { return model_in_flight_count(m); });
}

// Needs a running model and does nothing without one, so call it after opening. A second call
// replaces the remaining count and does not add to it.
void sim_probe_refuse_next_submissions(int count, int libusb_error) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return;
    f.model->probe_refuse_count = count;
    f.model->probe_refuse_error = libusb_error;
}

// Accepts a null handle, but still calls libusb_exit, so libusb must have been initialised. Read
// the counters before this call, since they belong to the running context.
void sim_probe_finish(libusb_device_handle* handle) {
    // 5000000000 ns is 5 s; the deadline keeps a transfer that never completes from hanging the
    // test.
    const int64_t give_up_ns = real_now_ns() + 5000000000LL;
    while (sim_probe_in_flight_count() > 0 && real_now_ns() < give_up_ns) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    if (handle != nullptr) {
        libusb_release_interface(handle, 1);
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(nullptr);
}

uint64_t sim_probe_protocol_errors(void) {
    return read_model([](const device_model& m) { return m.protocol_error_total; });
}

uint64_t sim_probe_protocol_errors_of(const char* kind) {
    return read_model([&](const device_model& m) -> uint64_t {
        // A lookup with find leaves the map unchanged, and a kind that was never recorded reads as
        // 0.
        auto it = m.protocol_errors.find(kind);
        return it == m.protocol_errors.end() ? 0 : it->second;
    });
}

uint64_t sim_probe_glitches(void) {
    // The three counts are summed under one lock, so they belong to the same moment; adding up the
    // separate getters could mix moments.
    return read_model([](const device_model& m) {
        return m.glitches.underflow + m.glitches.overflow + m.glitches.missing_packet;
    });
}

uint64_t sim_probe_glitches_since_audio(void) {
    return read_model([](const device_model& m) {
        const glitch_counts& g = m.glitches_since_audio;
        return g.underflow + g.overflow + g.missing_packet;
    });
}

uint64_t sim_probe_underflows(void) { return read_model([](const device_model& m) { return m.glitches.underflow; }); }
uint64_t sim_probe_overflows(void) { return read_model([](const device_model& m) { return m.glitches.overflow; }); }
uint64_t sim_probe_missing_packets(void) {
    return read_model([](const device_model& m) { return m.glitches.missing_packet; });
}
uint64_t sim_probe_frames_played(void) { return read_model([](const device_model& m) { return m.frames_played; }); }
uint64_t sim_probe_audio_frames(void) { return read_model([](const device_model& m) { return m.audio_frames; }); }
uint64_t sim_probe_packets_played(void) { return read_model([](const device_model& m) { return m.packets_played; }); }
uint64_t sim_probe_feedback_packets(void) {
    return read_model([](const device_model& m) { return m.feedback_packets; });
}
int sim_probe_fifo_level(void) { return read_model([](const device_model& m) { return m.fifo_count; }); }
int sim_probe_streaming(void) {
    return read_model([](const device_model& m) { return m.streaming_enabled ? 1 : 0; });
}
int sim_probe_kernel_driver_bound(int interface_number) {
    return read_model([&](const device_model& m) {
        // The range test runs before the array is indexed, so an interface other than 0 or 1 reads
        // as not bound.
        return interface_number >= 0 && interface_number < 2 && m.kernel_bound[interface_number] ? 1 : 0;
    });
}
int sim_probe_reattach_count(int interface_number) {
    return read_model([&](const device_model& m) {
        return interface_number >= 0 && interface_number < 2 ? m.reattach_count[interface_number] : 0;
    });
}
int64_t sim_probe_now_us(void) {
    return read_model([](const device_model& m) { return time_base_now_us(m.time_base); });
}
}
