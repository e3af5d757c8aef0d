// The simulated US-144MKII on a real USB stack: a usbredir "usb-host" that
// QEMU's usb-redir device connects to, driven by the same device model as
// the preload library. It answers the standard requests itself (descriptors,
// status), hands the vendor and class requests to the model, feeds the
// isochronous OUT packets of EP 0x02 into the model's FIFO and pushes the
// model's rate feedback on EP 0x81 every millisecond.
//
// A second socket carries a line protocol from the guest (through a serial
// port) that plugs the device in for one scenario and pulls it out again:
//   PLUG <name> [key=value,...]   -> "PLUGGED <name>"   (a fresh model)
//   UNPLUG                        -> "UNPLUGGED <name>" (summary written)
// Each scenario leaves <out>/<name>.wav (the converter's capture) and
// <out>/<name>.summary (the model's summary lines and the emulator's counts).
//
// usage: usbredir_device --socket PATH --control PATH --out DIR
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device_model.h"
#include "sim_config.h"

namespace {

// Drives one simulated USB device from a single-threaded poll loop. The parser's callbacks and the
// control-line handlers both work on the global g, so no locking is needed. Requests arrive
// through usbredirparser_do_read, change g or the model and queue their replies, which leave when
// flush_writes runs. Playback packets enter the model as they arrive, while a periodic tick
// collects its completions and forwards the feedback ones. A scenario must be begun before the
// model is used and ended before the next one replaces it, because the ending is what writes the
// summary.
constexpr uint16_t kVendor = 0x0644;
constexpr uint16_t kProduct = 0x8020;
constexpr uint8_t kHidEndpoint = 0x83;
constexpr uint8_t kCaptureEndpoint = 0x86;
constexpr int kFeedbackQueued = 2;  // feedback transfers kept queued in the model
// Interval reported to QEMU for the feedback endpoint: QEMU buffers 60 ms of
// packets at the rate it derives from it before the first one reaches the
// guest; 32 (250 a second) keeps that prefill near 15 ms.
constexpr uint8_t kFeedbackReportedInterval = 32;

constexpr uint8_t kDeviceDescriptor[18] = {
    18, 1, 0x00, 0x02,  // USB 2.0
    0, 0, 0, 64,        // class per interface, EP0 64 bytes
    kVendor & 0xff, kVendor >> 8, kProduct & 0xff, kProduct >> 8,
    0x00, 0x01,  // bcdDevice 1.00
    1, 2, 3,     // strings
    1,           // one configuration
};

// Same layout as the first bytes of the device descriptor, without vendor, product and strings:
// USB 2.0, 64-byte EP0, one configuration.
constexpr uint8_t kQualifierDescriptor[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

// Interface 0 alt 0 is a HID interface (a vendor-page report, one interrupt
// IN endpoint) so that a stock kernel driver claims it; its alt 1 carries
// the playback and feedback endpoints. Interface 1 alt 1 the capture one.
constexpr uint8_t kReportDescriptor[21] = {
    0x06, 0x00, 0xff,  // usage page (vendor)
    0x09, 0x01,        // usage 1
    0xa1, 0x01,        // collection (application)
    0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01,
    0x09, 0x01, 0x81, 0x02,  // input: one byte
    0xc0,
};

// The order matters: standard_request serves the HID descriptor straight from byte 18, which is 9
// bytes of configuration plus 9 of the first interface. Isochronous intervals are exponents at
// high speed, so the playback value 1 means every 125 us microframe and the feedback value 4 means
// 2^3 = 8 microframes, or 1 ms.
constexpr uint8_t kConfigurationDescriptor[] = {
    9, 2, 0, 0, 2, 1, 0, 0x80, 250,  // total length patched below
    // interface 0, alt 0: HID
    9, 4, 0, 0, 1, 0x03, 0x00, 0x00, 0,
    9, 0x21, 0x11, 0x01, 0, 1, 0x22, sizeof kReportDescriptor, 0,
    7, 5, kHidEndpoint, 0x03, 8, 0, 7,
    // interface 0, alt 1: playback and feedback
    9, 4, 0, 1, 2, 0xff, 0x00, 0x00, 0,
    7, 5, kSimPlaybackEndpoint, 0x05, kSimMaxPacketBytes, 0, 1,
    7, 5, kSimFeedbackEndpoint, 0x11, kSimFeedbackPacketBytes, 0, 4,
    // interface 1, alt 0: no endpoints
    9, 4, 1, 0, 0, 0xff, 0x00, 0x00, 0,
    // interface 1, alt 1: capture
    9, 4, 1, 1, 1, 0xff, 0x00, 0x00, 0,
    7, 5, kCaptureEndpoint, 0x05, kSimMaxPacketBytes, 0, 1,
};

// Indexed by the string numbers in the device descriptor. Entry 0 is null because index 0 asks for
// the language list, which standard_request answers without looking here.
const char* const kStrings[4] = {nullptr, "TASCAM", "US-144MKII", "BRC0001"};

// Per-scenario tallies, zeroed by begin_scenario and written as the last line of the summary.
struct emulator_counts {
    uint64_t out_packets = 0;
    uint64_t out_bytes = 0;
    uint64_t out_bad_status = 0;
    // Playback packets for which model_submit returned an error; they are also included in
    // out_packets.
    uint64_t out_refused = 0;
    uint64_t in_packets = 0;
    // Feedback packets sent without data, whether the transfer failed or completed with length 0.
    uint64_t in_empty = 0;
    uint64_t controls = 0;
    uint64_t controls_model = 0;
    // Counts every control request that did not succeed, so I/O errors are included as well as
    // stalls.
    uint64_t controls_stalled = 0;
    uint64_t resets = 0;
    uint64_t set_configuration = 0;
    uint64_t set_alt = 0;
};

// State shared by the callbacks, the timer and the control line. plugged and connected are
// separate because a model can be live before QEMU says hello, and stays live after it has
// unplugged itself.
struct emulator {
    usbredirparser* parser = nullptr;
    int redir_fd = -1;
    int control_fd = -1;
    // Ends the main loop; set on end of file or on a read or write error from the parser.
    bool redir_closed = false;
    bool hello = false;
    std::string out_dir;
    // Bytes of a control line whose terminator has not arrived yet.
    std::string control_in;

    // The scenario in progress.
    bool plugged = false;        // a model is live
    bool connected = false;      // QEMU was told the device is there
    // A scenario began before QEMU's hello; on_hello then sends the connect.
    bool connect_pending = false;
    std::string name;
    device_model model;
    emulator_counts counts;
    // The configuration and alternate settings last accepted from the guest; they decide which
    // endpoints are reported and accepted.
    int configuration = 0;
    int alt[2] = {0, 0};
    bool iso_started[32] = {};
    // Starts at 1 so that no key is a null pointer. It is not reset between scenarios, so a key
    // never refers to two transfers.
    uintptr_t next_key = 1;
    // Keys of feedback transfers submitted and not yet completed; its size tells tick how many
    // more to queue.
    std::vector<void*> feedback_keys;
    uint32_t iso_in_id = 0;
};

emulator g;

// Maps an endpoint address to its slot in the 32-entry usbredir tables: OUT endpoints take 0-15
// and IN endpoints 16-31. For example 0x02 gives 2, and 0x81 gives 16 | 1 = 17.
int ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0f); }

// Reads the clock through the current model's time base, so the times passed to a model must be
// taken after that model is in place.
int64_t now_us() { return time_base_now_us(g.model.time_base); }

// --- usbredir plumbing ---------------------------------------------------

int redir_read(void*, uint8_t* data, int count) {
    // The parser expects 0 for "nothing now" and a negative value for failure. A read() of 0 means
    // the peer has closed, so it must be turned into -1 or the loop would keep waiting on a dead
    // socket.
    const ssize_t n = read(g.redir_fd, data, static_cast<size_t>(count));
    if (n == 0) {
        g.redir_closed = true;
        return -1;
    }
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
}

int redir_write(void*, uint8_t* data, int count) {
    const ssize_t n = write(g.redir_fd, data, static_cast<size_t>(count));
    // A full socket buffer reports 0 bytes written; the parser keeps the packet and flush_writes
    // tries again.
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
}

void redir_log(void*, int level, const char* msg) {
    // Lower levels are more severe, so this prints errors and warnings and drops info and debug
    // output.
    if (level <= usbredirparser_warning) std::fprintf(stderr, "[usbredir] %s\n", msg);
}

// Callbacks and tick merely queue packets in the parser; this sends them. It returns once the
// queue is empty or the connection has failed.
void flush_writes() {
    while (usbredirparser_has_data_to_write(g.parser)) {
        if (usbredirparser_do_write(g.parser) < 0) {
            g.redir_closed = true;
            return;
        }
        // Data left over means the non-blocking socket is full, so wait up to 100 ms for room
        // instead of spinning.
        if (usbredirparser_has_data_to_write(g.parser)) {
            pollfd p{g.redir_fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

// Describes the interfaces and endpoints of the current configuration and alternate settings to
// QEMU. It has to run again after each change to g.configuration or g.alt, since QEMU would
// otherwise keep working from the old endpoint table.
void send_interface_and_ep_info() {
    usb_redir_interface_info_header ii{};
    usb_redir_ep_info_header ei{};
    // Unused slots must be marked invalid explicitly, because zero is the code for a control
    // endpoint.
    for (int i = 0; i < 32; ++i) ei.type[i] = usb_redir_type_invalid;
    ei.type[0] = ei.type[16] = usb_redir_type_control;
    ei.max_packet_size[0] = ei.max_packet_size[16] = 64;
    if (g.configuration == 1) {
        ii.interface_count = 2;
        ii.interface[0] = 0;
        ii.interface_class[0] = g.alt[0] == 0 ? 0x03 : 0xff;
        ii.interface[1] = 1;
        ii.interface_class[1] = 0xff;
        auto set = [&](uint8_t ep, uint8_t type, uint8_t interval, uint8_t intf, uint16_t size) {
            const int i = ep_index(ep);
            ei.type[i] = type;
            ei.interval[i] = interval;
            ei.interface[i] = intf;
            ei.max_packet_size[i] = size;
        };
        // Interface 0 shows either the HID endpoint or the playback and feedback pair, never both;
        // endpoint_present applies the same rule to incoming requests.
        if (g.alt[0] == 0) {
            set(kHidEndpoint, usb_redir_type_interrupt, 7, 0, 8);
        } else {
            set(kSimPlaybackEndpoint, usb_redir_type_iso, 1, 0, kSimMaxPacketBytes);
            set(kSimFeedbackEndpoint, usb_redir_type_iso, kFeedbackReportedInterval, 0, kSimFeedbackPacketBytes);
        }
        if (g.alt[1] == 1) set(kCaptureEndpoint, usb_redir_type_iso, 1, 1, kSimMaxPacketBytes);
    }
    usbredirparser_send_interface_info(g.parser, &ii);
    usbredirparser_send_ep_info(g.parser, &ei);
}

// Announces a freshly attached, unconfigured device. The endpoint table goes out before the
// connect packet, so QEMU already holds it when the device appears; with configuration 0 it lists
// just EP0.
void send_connect() {
    g.configuration = 0;
    g.alt[0] = g.alt[1] = 0;
    send_interface_and_ep_info();
    usb_redir_device_connect_header dc{};
    dc.speed = usb_redir_speed_high;
    dc.vendor_id = kVendor;
    dc.product_id = kProduct;
    dc.device_version_bcd = 0x0100;
    usbredirparser_send_device_connect(g.parser, &dc);
    g.connected = true;
    g.connect_pending = false;
    std::fprintf(stderr, "[emulator] %s: device connected\n", g.name.c_str());
}

void send_disconnect() {
    // Makes the call harmless when the model has already unplugged itself or the connect was never
    // sent, so end_scenario can call it unconditionally.
    if (!g.connected) return;
    usbredirparser_send_device_disconnect(g.parser);
    g.connected = false;
    for (bool& s : g.iso_started) s = false;
    std::fprintf(stderr, "[emulator] %s: device disconnected\n", g.name.c_str());
}

// --- the model behind the endpoints --------------------------------------

void* new_key() { return reinterpret_cast<void*>(g.next_key++); }

// Hands every due completion out: feedback values go to the guest.
void deliver_completions() {
    model_begin_pass(g.model);
    std::vector<model_completion> done;
    model_take_due(g.model, done);
    for (const model_completion& c : done) {
        // Playback completions need no answer to the guest; taking them out of the model is
        // enough.
        if (c.endpoint != kSimFeedbackEndpoint) continue;
        // The key is dropped even when the value will not be sent, which frees a place for tick to
        // queue the next feedback transfer.
        g.feedback_keys.erase(std::remove(g.feedback_keys.begin(), g.feedback_keys.end(), c.key),
                              g.feedback_keys.end());
        // Transfers queued before the guest stopped the stream or the device went away still
        // complete here, and their values are discarded.
        if (!g.connected || !g.iso_started[ep_index(kSimFeedbackEndpoint)]) continue;
        for (const model_packet_result& p : c.packets) {
            // The feedback value sits in the first byte with the rest zero. The model's
            // actual_length decides how many of these bytes are sent, and a failed packet goes out
            // with an error status and no data.
            uint8_t data[kSimFeedbackPacketBytes] = {p.value, 0, 0};
            usb_redir_iso_packet_header h{};
            h.endpoint = kSimFeedbackEndpoint;
            const bool good = c.status == 0 && p.status == 0;
            h.status = good ? usb_redir_success : usb_redir_ioerror;
            h.length = good ? static_cast<uint16_t>(p.actual_length) : 0;
            usbredirparser_send_iso_packet(g.parser, g.iso_in_id++, &h, h.length > 0 ? data : nullptr, h.length);
            ++g.counts.in_packets;
            if (h.length == 0) ++g.counts.in_empty;
        }
    }
}

// Every transfer still queued in the model is cancelled and collected.
void drop_in_flight() {
    // The keys are copied first so that the loop does not walk the model's transfer list while
    // model_cancel is working on it.
    std::vector<void*> keys;
    for (const model_transfer& t : g.model.transfers) keys.push_back(t.key);
    for (void* key : keys) model_cancel(g.model, now_us(), key);
    model_begin_pass(g.model);
    std::vector<model_completion> done;
    // Taken out of the model and thrown away: the guest is not told about cancelled transfers.
    model_take_due(g.model, done);
    g.feedback_keys.clear();
}

// The 1 ms timer: run the device, unplug when due, keep feedback queued.
void tick() {
    if (!g.plugged) return;
    const int64_t now = now_us();
    model_advance(g.model, now);
    deliver_completions();
    // The model can unplug itself during model_timed_events. Comparing before and after catches
    // the one tick where that happens, so the last completions are delivered before the
    // disconnect. plugged stays true, so a later UNPLUG still writes the summary.
    const bool was_unplugged = g.model.unplugged;
    model_timed_events(g.model, now);
    if (g.model.unplugged && !was_unplugged) {
        deliver_completions();
        send_disconnect();
        return;
    }
    if (g.model.unplugged || !g.connected) return;
    // Feedback needs both sides: the guest must have started the stream and the model must have
    // streaming enabled.
    if (g.iso_started[ep_index(kSimFeedbackEndpoint)] && g.model.streaming_enabled) {
        while (static_cast<int>(g.feedback_keys.size()) < kFeedbackQueued) {
            void* key = new_key();
            const int length = kSimFeedbackPacketBytes;
            // A refused submission ends the loop, as the queue would not grow and the loop would
            // not finish; the next tick tries again. The key is recorded only after the model has
            // accepted it.
            if (model_submit(g.model, now, key, 1, kSimFeedbackEndpoint, 1, &length, length, nullptr) != 0) break;
            g.feedback_keys.push_back(key);
        }
    }
}

// Overwrites the model without cancelling transfers or writing a summary, so any earlier scenario
// must have gone through end_scenario first, as control_line sees to.
void begin_scenario(const std::string& name, const std::string& settings) {
    // Its own cancellations are bookkeeping, not a host controller stopping an
    // endpoint. The guest's own (emulated) host controller schedules the
    // packets and hands them over in its own time, so the model's stand-in
    // for a controller's scheduling threshold is off here: a packet that
    // arrives is one the controller already took.
    std::string text = "kernel_driver=0,summary=0,cancel_delay_ms=0,cancel_jitter_ms=0,iso_threshold_us=0,capture=" +
                       g.out_dir + "/" + name + ".wav";
    if (!settings.empty()) text += "," + settings;
    const sim_config_result parsed = parse_sim_config(text);
    // Problems in the settings are logged and the scenario still starts with the parsed
    // configuration.
    for (const std::string& p : parsed.problems) std::fprintf(stderr, "[emulator] configuration: %s\n", p.c_str());
    g.model = device_model{};
    model_begin(g.model, parsed.config);
    g.name = name;
    g.counts = emulator_counts{};
    g.feedback_keys.clear();
    g.plugged = true;
    for (bool& s : g.iso_started) s = false;
    // Nothing may be announced before QEMU's hello has arrived, so an early PLUG is remembered for
    // on_hello.
    if (g.hello) send_connect();
    else g.connect_pending = true;
}

// Disconnects first, so the completions delivered next are no longer forwarded to the guest. The
// model is then run up to the present, emptied and closed before its summary lines are read. Does
// nothing when no scenario is live; g.name is kept for the UNPLUGGED reply.
void end_scenario() {
    if (!g.plugged) return;
    send_disconnect();
    model_advance(g.model, now_us());
    deliver_completions();
    drop_in_flight();
    model_end(g.model, now_us());
    const std::string path = g.out_dir + "/" + g.name + ".summary";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        for (const std::string& line : model_summary_lines(g.model)) std::fprintf(f, "%s\n", line.c_str());
        const emulator_counts& c = g.counts;
        std::fprintf(f,
                     "emulator: out_packets %" PRIu64 " out_bytes %" PRIu64 " out_bad_status %" PRIu64
                     " out_refused %" PRIu64 " in_packets %" PRIu64 " in_empty %" PRIu64 " controls %" PRIu64
                     " controls_model %" PRIu64 " controls_stalled %" PRIu64 " resets %" PRIu64
                     " set_configuration %" PRIu64 " set_alt %" PRIu64 "\n",
                     c.out_packets, c.out_bytes, c.out_bad_status, c.out_refused, c.in_packets, c.in_empty,
                     c.controls, c.controls_model, c.controls_stalled, c.resets, c.set_configuration, c.set_alt);
        std::fclose(f);
    }
    g.plugged = false;
}

// --- requests from QEMU ---------------------------------------------------

void on_hello(void*, usb_redir_hello_header*) {
    g.hello = true;
    if (g.connect_pending) send_connect();
}

// A bus reset leaves the configuration and the claimed interfaces alone; the guest's next
// SET_CONFIGURATION clears them.
void on_reset(void*) { ++g.counts.resets; }

void on_set_configuration(void*, uint64_t id, usb_redir_set_configuration_header* h) {
    ++g.counts.set_configuration;
    usb_redir_configuration_status_header s{};
    // Without a model, -4 (libusb's "no device") stands in as the result; any nonzero value ends
    // up as a stall.
    const int result = g.plugged ? model_set_configuration(g.model, h->configuration) : -4;
    if (result == 0 && h->configuration <= 1) {
        // A new (or reset) configuration puts both interfaces in alt 0.
        for (int i = 0; i < 2; ++i)
            if (g.model.claimed[i]) {
                // Transfers are cancelled before the interface they belong to is released.
                drop_in_flight();
                model_release_interface(g.model, now_us(), i);
            }
        g.configuration = h->configuration;
        g.alt[0] = g.alt[1] = 0;
        send_interface_and_ep_info();
        s.status = usb_redir_success;
    } else {
        s.status = usb_redir_stall;
    }
    // Reports the configuration in force, so after a refused request the guest sees the old value.
    s.configuration = static_cast<uint8_t>(g.configuration);
    usbredirparser_send_configuration_status(g.parser, id, &s);
}

void on_get_configuration(void*, uint64_t id) {
    usb_redir_configuration_status_header s{};
    s.status = usb_redir_success;
    s.configuration = static_cast<uint8_t>(g.configuration);
    usbredirparser_send_configuration_status(g.parser, id, &s);
}

void on_set_alt_setting(void*, uint64_t id, usb_redir_set_alt_setting_header* h) {
    ++g.counts.set_alt;
    usb_redir_alt_setting_status_header s{};
    s.interface = h->interface;
    const int i = h->interface;
    // Both interfaces have settings 0 and 1 and exist only in configuration 1. Anything else is
    // answered as invalid, with the setting still in force, and the model is not touched.
    if (!g.plugged || g.configuration != 1 || i > 1 || h->alt > 1) {
        s.status = usb_redir_inval;
        s.alt = i <= 1 ? static_cast<uint8_t>(g.alt[i]) : 0;
        usbredirparser_send_alt_setting_status(g.parser, id, &s);
        return;
    }
    int result = 0;
    if (h->alt == 1) {
        // The host claimed the interface and selects the streaming setting.
        if (!g.model.claimed[i]) result = model_claim_interface(g.model, i);
        // Selecting alt 1 again on an interface already claimed skips the claim but still passes
        // the setting to the model.
        if (result == 0) result = model_set_alt_setting(g.model, i, 1);
    } else if (g.model.claimed[i]) {
        // Back to alt 0: the host let go of the interface.
        drop_in_flight();
        result = model_release_interface(g.model, now_us(), i);
    }
    // An alt 0 request for an interface that was never claimed also arrives here with result 0 and
    // succeeds. The new endpoint table is queued before the status reply.
    if (result == 0) {
        g.alt[i] = h->alt;
        send_interface_and_ep_info();
        s.status = usb_redir_success;
    } else {
        s.status = usb_redir_stall;
    }
    s.alt = static_cast<uint8_t>(g.alt[i]);
    usbredirparser_send_alt_setting_status(g.parser, id, &s);
}

void on_get_alt_setting(void*, uint64_t id, usb_redir_get_alt_setting_header* h) {
    usb_redir_alt_setting_status_header s{};
    s.interface = h->interface;
    s.status = h->interface <= 1 ? usb_redir_success : usb_redir_inval;
    s.alt = h->interface <= 1 ? static_cast<uint8_t>(g.alt[h->interface]) : 0;
    usbredirparser_send_alt_setting_status(g.parser, id, &s);
}

// Tells whether an endpoint exists under the current configuration and alternate settings. It must
// agree with what send_interface_and_ep_info reports.
bool endpoint_present(uint8_t ep) {
    if (g.configuration != 1) return false;
    if (ep == kSimPlaybackEndpoint || ep == kSimFeedbackEndpoint) return g.alt[0] == 1;
    if (ep == kCaptureEndpoint) return g.alt[1] == 1;
    if (ep == kHidEndpoint) return g.alt[0] == 0;
    return false;
}

void on_start_iso_stream(void*, uint64_t id, usb_redir_start_iso_stream_header* h) {
    usb_redir_iso_stream_status_header s{};
    s.endpoint = h->endpoint;
    // The HID endpoint can be present but is an interrupt one, so starting an isochronous stream
    // on it is refused.
    const bool ok = endpoint_present(h->endpoint) && h->endpoint != kHidEndpoint;
    s.status = ok ? usb_redir_success : usb_redir_inval;
    if (ok) g.iso_started[ep_index(h->endpoint)] = true;
    usbredirparser_send_iso_stream_status(g.parser, id, &s);
}

void on_stop_iso_stream(void*, uint64_t id, usb_redir_stop_iso_stream_header* h) {
    // Feedback transfers already in the model are left to complete; deliver_completions drops
    // their values once this flag is clear.
    g.iso_started[ep_index(h->endpoint)] = false;
    usb_redir_iso_stream_status_header s{};
    s.endpoint = h->endpoint;
    s.status = usb_redir_success;
    usbredirparser_send_iso_stream_status(g.parser, id, &s);
}

// Accepted for the HID endpoint while interface 0 is in alt 0, which lets the guest's HID driver
// start up. No input report is sent afterwards, so the device looks idle.
void on_start_interrupt(void*, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header s{};
    s.endpoint = h->endpoint;
    s.status = endpoint_present(h->endpoint) && h->endpoint == kHidEndpoint ? usb_redir_success : usb_redir_inval;
    usbredirparser_send_interrupt_receiving_status(g.parser, id, &s);
}

void on_stop_interrupt(void*, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header s{};
    s.endpoint = h->endpoint;
    s.status = usb_redir_success;
    usbredirparser_send_interrupt_receiving_status(g.parser, id, &s);
}

void on_cancel(void*, uint64_t) {}  // every request is answered at once

// A standard request: answered here. Returns the reply length, or -1 to stall.
int standard_request(const usb_redir_control_packet_header& h, uint8_t* reply) {
    const bool in = (h.requesttype & 0x80) != 0;
    const int type = h.value >> 8, index = h.value & 0xff;
    // Cuts the answer to the length the host asked for. Hosts commonly read 9 bytes of the
    // configuration descriptor first, learn the total length from them and then ask for the whole.
    auto copy = [&](const uint8_t* d, int n) {
        n = std::min(n, static_cast<int>(h.length));
        std::memcpy(reply, d, static_cast<size_t>(n));
        return n;
    };
    if (in && h.request == 6) {  // GET_DESCRIPTOR
        // HID descriptors are requested with the interface as recipient (low bits equal to 1), so
        // these two checks are limited to interface 0.
        if ((h.requesttype & 0x1f) == 1 && type == 0x22 && (h.index & 0xff) == 0)
            return copy(kReportDescriptor, sizeof kReportDescriptor);
        if ((h.requesttype & 0x1f) == 1 && type == 0x21 && (h.index & 0xff) == 0)
            return copy(&kConfigurationDescriptor[18], 9);
        if (type == 1) return copy(kDeviceDescriptor, sizeof kDeviceDescriptor);
        if (type == 2 && index == 0) {
            // The total length is filled in on a copy because the table is constexpr. The table is
            // 82 bytes long, so the low byte becomes 82 and the high byte 0.
            uint8_t d[sizeof kConfigurationDescriptor];
            std::memcpy(d, kConfigurationDescriptor, sizeof d);
            d[2] = sizeof d & 0xff;
            d[3] = sizeof d >> 8;
            return copy(d, sizeof d);
        }
        if (type == 6) return copy(kQualifierDescriptor, sizeof kQualifierDescriptor);
        if (type == 3) {
            uint8_t d[64] = {};
            if (index == 0) {
                // The list of supported languages holds one entry, 0x0409 for US English, low byte
                // first.
                const uint8_t lang[4] = {4, 3, 0x09, 0x04};
                return copy(lang, 4);
            }
            if (index > 3) return -1;
            const char* s = kStrings[index];
            int n = 2;
            // Each character becomes two bytes of UTF-16LE after the 2-byte header, so "TASCAM"
            // gives 2 + 6 * 2 = 14. Stopping at 62 keeps the text inside the 64-byte buffer.
            for (; *s != '\0' && n < 62; ++s) {
                d[n++] = static_cast<uint8_t>(*s);
                d[n++] = 0;
            }
            d[0] = static_cast<uint8_t>(n);
            d[1] = 3;
            return copy(d, n);
        }
        return -1;  // BOS, other speed configuration, ...
    }
    if (in && h.request == 0) {  // GET_STATUS
        // All bits zero: bus-powered and no remote wakeup for the device, not halted for an
        // endpoint.
        const uint8_t status[2] = {0, 0};
        return copy(status, 2);
    }
    if (in && h.request == 8) {  // GET_CONFIGURATION
        const uint8_t c = static_cast<uint8_t>(g.configuration);
        return copy(&c, 1);
    }
    if (in && h.request == 10) {  // GET_INTERFACE
        const uint8_t a = static_cast<uint8_t>(g.alt[(h.index & 0xff) <= 1 ? (h.index & 0xff) : 0]);
        return copy(&a, 1);
    }
    if (!in) return 0;  // SET_FEATURE, CLEAR_FEATURE (halt), ...: accepted
    return -1;
}

// Sorts a control request by its type bits: standard ones go to standard_request, a few HID class
// ones are settled here and the rest go to the model. result holds the byte count on success, -1
// for a stall and another negative value for an I/O error.
void on_control(void*, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int data_len) {
    ++g.counts.controls;
    // Starts from a copy of the request so that the reply carries the same endpoint, request,
    // value and index; just status and length are changed.
    usb_redir_control_packet_header r = *h;
    uint8_t reply[4096] = {};
    const bool in = (h->requesttype & 0x80) != 0;
    int result = -1;
    // Matches class requests addressed to interface 0 in either direction: 0x21 and 0xa1 both give
    // 0x21 once the direction bit is masked off.
    const bool hid_class = (h->requesttype & 0x7f) == 0x21 && (h->index & 0xff) == 0;
    if (!g.plugged || !g.connected) {
        result = -1;
    } else if ((h->requesttype & 0x60) == 0) {
        result = standard_request(*h, reply);
    } else if (hid_class && !in && (h->request == 0x0a || h->request == 0x0b)) {
        result = 0;  // HID SET_IDLE / SET_PROTOCOL
    } else if (hid_class && in) {
        result = -1;  // GET_REPORT and the like: not supported
    } else {
        ++g.counts.controls_model;
        std::vector<uint8_t> buffer(h->length);
        // Copies no more than the buffer holds, which is the length the request declared, even if
        // the packet carried more data.
        if (!in && data_len > 0) std::memcpy(buffer.data(), data, std::min<size_t>(buffer.size(), static_cast<size_t>(data_len)));
        const int rc = model_control(g.model, now_us(), h->requesttype, h->request, h->value, h->index,
                                     h->length > 0 ? buffer.data() : nullptr, h->length);
        if (rc >= 0) {
            result = rc;
            if (in) std::memcpy(reply, buffer.data(), static_cast<size_t>(std::min(rc, static_cast<int>(sizeof reply))));
        } else {
            result = rc == -9 ? -1 : -2;  // LIBUSB_ERROR_PIPE: a stall; anything else an I/O error
        }
    }
    if (result >= 0) {
        r.status = usb_redir_success;
        r.length = static_cast<uint16_t>(result);
    } else {
        ++g.counts.controls_stalled;
        r.status = result == -1 ? usb_redir_stall : usb_redir_ioerror;
        r.length = 0;
    }
    // The parser hands ownership of packet data to the callback, so each data callback frees it
    // after its last use.
    if (data != nullptr) usbredirparser_free_packet_data(g.parser, data);
    // For an OUT request, the length field tells how many bytes were accepted and no data follows;
    // for an IN request it is also the size of the data.
    usbredirparser_send_control_packet(g.parser, id, &r, in && r.length > 0 ? reply : nullptr, in ? r.length : 0);
}

// Feeds one playback packet to the model as a transfer of its own. A packet marked with a bad
// status is counted and still submitted. Packets for other endpoints, or without a live model, are
// just freed.
void on_iso_packet(void*, uint64_t, usb_redir_iso_packet_header* h, uint8_t* data, int data_len) {
    if (h->endpoint == kSimPlaybackEndpoint && g.plugged) {
        ++g.counts.out_packets;
        g.counts.out_bytes += static_cast<uint64_t>(data_len);
        if (h->status != usb_redir_success) ++g.counts.out_bad_status;
        const int64_t now = now_us();
        // Brings the device up to the present first, so the packet meets the model's state at its
        // arrival and not at the last tick.
        model_advance(g.model, now);
        const int length = data_len;
        // The key is not stored, since playback completions are not matched to anything. The data
        // is freed right after this call, so the model must not hold on to the pointer.
        if (model_submit(g.model, now, new_key(), 1, kSimPlaybackEndpoint, 1, &length, length, data) != 0)
            ++g.counts.out_refused;
    }
    if (data != nullptr) usbredirparser_free_packet_data(g.parser, data);
}

// The device has no bulk endpoints, so every bulk request is stalled. Both halves of the length
// are cleared because the 32-bit bulk length capability splits it over two fields.
void on_bulk(void*, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int) {
    usb_redir_bulk_packet_header r = *h;
    r.status = usb_redir_stall;
    r.length = 0;
    r.length_high = 0;
    if (data != nullptr) usbredirparser_free_packet_data(g.parser, data);
    usbredirparser_send_bulk_packet(g.parser, id, &r, nullptr, 0);
}

// Interrupt packets from the guest are stalled, as the one interrupt endpoint is IN.
void on_interrupt(void*, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data, int) {
    usb_redir_interrupt_packet_header r = *h;
    r.status = usb_redir_stall;
    r.length = 0;
    if (data != nullptr) usbredirparser_free_packet_data(g.parser, data);
    usbredirparser_send_interrupt_packet(g.parser, id, &r, nullptr, 0);
}

// --- the guest's control line ---------------------------------------------

void control_reply(const std::string& line) {
    const std::string text = line + "\n";
    if (write(g.control_fd, text.data(), text.size()) < 0) std::perror("[emulator] control write");
}

// Runs one complete command. "PLUG a1 k=v" leaves "a1 k=v" after the prefix; the space at position
// 2 splits it into the name "a1" and the settings "k=v". A PLUG during a live scenario finishes
// that one first, and unknown lines are merely logged.
void control_line(const std::string& line) {
    std::fprintf(stderr, "[emulator] guest: %s\n", line.c_str());
    if (line.rfind("PLUG ", 0) == 0) {
        end_scenario();
        const std::string rest = line.substr(5);
        const size_t space = rest.find(' ');
        begin_scenario(rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1));
        // The queued connect or disconnect is sent before the reply, so the guest does not read
        // the answer while the packet is still waiting in the parser.
        flush_writes();
        control_reply("PLUGGED " + g.name);
    } else if (line == "UNPLUG") {
        end_scenario();
        flush_writes();
        control_reply("UNPLUGGED " + g.name);
    }
}

void read_control() {
    char buffer[512];
    const ssize_t n = read(g.control_fd, buffer, sizeof buffer);
    if (n <= 0) {
        // End of file or a real error drops the control line. With the descriptor at -1 the main
        // loop polls the usbredir socket alone, and a live scenario carries on.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(g.control_fd);
            g.control_fd = -1;
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        // Either character ends a line. For "\r\n" the second one finds an empty buffer and is
        // ignored.
        if (c == '\n' || c == '\r') {
            if (!g.control_in.empty()) control_line(g.control_in);
            g.control_in.clear();
        } else {
            g.control_in += c;
        }
    }
}

int listen_on(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A socket file left by an earlier run would make bind fail with "address already in use".
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        std::perror(path.c_str());
        return -1;
    }
    return fd;
}

// Sets the callbacks before usbredirparser_init, which queues the hello that main then flushes.
// The callbacks ignore their first argument and use g.
void setup_parser() {
    g.parser = usbredirparser_create();
    usbredirparser* p = g.parser;
    p->log_func = redir_log;
    p->read_func = redir_read;
    p->write_func = redir_write;
    p->hello_func = on_hello;
    p->reset_func = on_reset;
    p->set_configuration_func = on_set_configuration;
    p->get_configuration_func = on_get_configuration;
    p->set_alt_setting_func = on_set_alt_setting;
    p->get_alt_setting_func = on_get_alt_setting;
    p->start_iso_stream_func = on_start_iso_stream;
    p->stop_iso_stream_func = on_stop_iso_stream;
    p->start_interrupt_receiving_func = on_start_interrupt;
    p->stop_interrupt_receiving_func = on_stop_interrupt;
    p->cancel_data_packet_func = on_cancel;
    p->control_packet_func = on_control;
    p->bulk_packet_func = on_bulk;
    p->iso_packet_func = on_iso_packet;
    p->interrupt_packet_func = on_interrupt;
    // Optional fields travel only if both sides announce them: the device version in the connect
    // packet, the packet sizes in the endpoint table, 64-bit ids and the high half of bulk
    // lengths.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(p, "brindlecast-vm-device", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket_path, control_path;
    // Takes the arguments in pairs; an unknown option is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--socket") socket_path = argv[i + 1];
        else if (key == "--control") control_path = argv[i + 1];
        else if (key == "--out") g.out_dir = argv[i + 1];
    }
    if (socket_path.empty() || control_path.empty() || g.out_dir.empty()) {
        std::fprintf(stderr, "usage: %s --socket PATH --control PATH --out DIR\n", argv[0]);
        return 2;
    }
    const int redir_listen = listen_on(socket_path);
    const int control_listen = listen_on(control_path);
    if (redir_listen < 0 || control_listen < 0) return 1;
    std::printf("listening\n");
    // Output to a pipe is buffered, so without the flush a launcher waiting for this line would
    // not see it yet.
    std::fflush(stdout);

    // QEMU connects to both at start-up.
    while (g.redir_fd < 0 || g.control_fd < 0) {
        pollfd p[2] = {{redir_listen, POLLIN, 0}, {control_listen, POLLIN, 0}};
        // The 60 s limit applies to each wait, so it starts again after the first of the two
        // connections.
        if (poll(p, 2, 60000) <= 0) {
            std::fprintf(stderr, "[emulator] QEMU did not connect\n");
            return 1;
        }
        if ((p[0].revents & POLLIN) && g.redir_fd < 0) g.redir_fd = accept(redir_listen, nullptr, nullptr);
        if ((p[1].revents & POLLIN) && g.control_fd < 0) g.control_fd = accept(control_listen, nullptr, nullptr);
    }
    // Non-blocking, so a read or write that cannot proceed returns to the loop instead of holding
    // up the timer.
    fcntl(g.redir_fd, F_SETFL, fcntl(g.redir_fd, F_GETFL) | O_NONBLOCK);
    fcntl(g.control_fd, F_SETFL, fcntl(g.control_fd, F_GETFL) | O_NONBLOCK);
    setup_parser();
    flush_writes();

    int64_t next_tick_ns = real_now_ns();
    while (!g.redir_closed) {
        const int64_t wait_ns = next_tick_ns - real_now_ns();
        pollfd p[2] = {{g.redir_fd, POLLIN, 0}, {g.control_fd, POLLIN, 0}};
        const int count = g.control_fd >= 0 ? 2 : 1;
        // Rounded up to whole milliseconds: 200000 ns left gives 1. Rounding down would give 0 and
        // make the loop spin until the tick is due.
        const int timeout_ms = wait_ns > 0 ? static_cast<int>((wait_ns + 999999) / 1000000) : 0;
        // The result is not checked: revents starts at 0, so after a timeout or an interrupted
        // call neither socket is read.
        poll(p, static_cast<nfds_t>(count), timeout_ms);
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (usbredirparser_do_read(g.parser) < 0) g.redir_closed = true;
        }
        if (count == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) read_control();
        if (real_now_ns() >= next_tick_ns) {
            tick();
            // Advances from the planned time and not from now, so small delays do not add up.
            // After 10 ms of delay the missed ticks run in successive passes with a zero timeout;
            // more than 50 ms behind, they are skipped.
            next_tick_ns += 1000000;
            if (real_now_ns() > next_tick_ns + 50000000) next_tick_ns = real_now_ns();  // a long stall: catch up
        }
        flush_writes();
    }
    // Writes the summary of a scenario that was still running when QEMU went away.
    end_scenario();
    std::fprintf(stderr, "[emulator] QEMU closed the connection\n");
    return 0;
}
