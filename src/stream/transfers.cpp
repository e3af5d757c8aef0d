#include "stream/transfers.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>

#include "os/monotonic_clock.h"
#include "os/realtime.h"
#include "stream/feedback.h"
#include "stream/playback.h"
#include "stream/rate_tables.h"

namespace {

constexpr long kEventPassUs = 100000;
// The play-out at a stop waits in short passes, so that it ends soon after
// the last transfer is back; and no longer than the queue lasts and this.
constexpr long kPlayOutPassUs = 2000;
constexpr int64_t kPlayOutMarginNs = 5000000;

// A transfer the USB stack refuses at the start would leave the stream
// without it for the whole run (with none accepted, a stream that plays
// nothing yet looks healthy): the start-up fails instead.
bool submit_first(libusb_transfer* transfer, stream_state& state, const char* kind, int index) {
    const int result = libusb_submit_transfer(transfer);
    if (result == 0) {
        ++state.bookkeeping.transfers_in_flight;
        return true;
    }
    std::fprintf(stderr, "Could not submit %s transfer %d: %s\n", kind, index + 1, libusb_error_name(result));
    return false;
}

libusb_transfer* make_transfer(int packets, int buffer_bytes, bool zeroed) {
    libusb_transfer* transfer = libusb_alloc_transfer(packets);
    if (transfer == nullptr) return nullptr;
    transfer->buffer = static_cast<unsigned char*>(zeroed ? std::calloc(1, buffer_bytes) : std::malloc(buffer_bytes));
    // Resident before it is first submitted: no completion waits on its pages.
    if (transfer->buffer != nullptr) fault_in(transfer->buffer, static_cast<size_t>(buffer_bytes));
    return transfer;
}

void free_slot(libusb_transfer*& transfer) {
    if (transfer == nullptr) return;
    std::free(transfer->buffer);
    transfer->buffer = nullptr;
    libusb_free_transfer(transfer);
    transfer = nullptr;
}

}  // namespace

void pass_events() {
    struct timeval tv = {0, kEventPassUs};
    libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
}

bool start_transfers(libusb_device_handle* handle, stream_state& state, transfer_slots& slots) {
    const int32_t rate = state.settings.config->rate;
    state.layout = state.settings.layout;
    const playback_layout& layout = state.layout;
    const int buffer_bytes = playback_buffer_bytes(rate, layout.packets);
    state.bookkeeping.playback_slots = slots.playback;
    // Every slot the layout may widen to is made now; the first ones go out.
    for (int i = 0; i < layout.most_transfers; ++i) {
        libusb_transfer*& slot = slots.playback[i];
        slot = make_transfer(layout.packets, buffer_bytes, true);
        if (slot == nullptr || slot->buffer == nullptr) {
            std::fprintf(stderr, "Could not allocate a playback transfer.\n");
            return false;
        }
        libusb_fill_iso_transfer(slot, handle, kPlaybackEndpoint, slot->buffer, buffer_bytes, layout.packets,
                                 iso_playback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(slot, nominal_packet_bytes(rate));
        if (i < layout.transfers && !submit_first(slot, state, "playback", i)) return false;
    }
    const int packets = state.settings.profile->feedback_packets;
    for (int i = 0; i < kFeedbackTransfers; ++i) {
        libusb_transfer*& slot = slots.feedback[i];
        slot = make_transfer(packets, kFeedbackBufferBytes, false);
        if (slot == nullptr || slot->buffer == nullptr) {
            std::fprintf(stderr, "Could not allocate a feedback transfer.\n");
            return false;
        }
        libusb_fill_iso_transfer(slot, handle, kFeedbackEndpoint, slot->buffer, kFeedbackBufferBytes, packets,
                                 feedback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(slot, kFeedbackPacketBytes);
        if (!submit_first(slot, state, "feedback", i)) return false;
    }
    return true;
}

void let_queue_play_out(stream_state& state) {
    // Hurried, the stop waits for nothing; after a failure (the device
    // pulled, a transfer refused) what is left is not worth waiting for.
    if (is_running.load() || stop_hurried.load() || state.bookkeeping.stream_failed) return;
    const int64_t deadline = monotonic_ns() + state.layout.transfers * transfer_ns(state.layout) + kPlayOutMarginNs;
    while (state.bookkeeping.transfers_in_flight > 0 && !stop_hurried.load()) {
        const int64_t left_us = (deadline - monotonic_ns()) / 1000;
        if (left_us <= 0) break;
        struct timeval tv = {0, static_cast<long>(std::min<int64_t>(left_us, kPlayOutPassUs))};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
}

bool cancel_and_collect_transfers(stream_state& state, transfer_slots& slots, int collect_limit_ms) {
    for (libusb_transfer* transfer : slots.playback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);
    for (libusb_transfer* transfer : slots.feedback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);

    // One pass in any case; more until every cancelled transfer has come
    // back, unless a second stop request says to wait no longer.
    const int64_t deadline = monotonic_ms() + collect_limit_ms;
    do {
        pass_events();
    } while (state.bookkeeping.transfers_in_flight > 0 && monotonic_ms() < deadline && !stop_hurried.load());
    if (state.bookkeeping.transfers_in_flight > 0) {
        std::fprintf(stderr, "%d transfer(s) did not complete after cancellation; leaving them allocated.\n",
                     state.bookkeeping.transfers_in_flight);
        return false;
    }
    return true;
}

namespace {

// Transfers left allocated because the USB stack may still complete them:
// kept listed for good, so that what is left on purpose stays reachable
// and is not taken for forgotten memory (a leak checker reports only what
// nothing points to any more).
libusb_transfer* g_left_in_flight[kMostPlaybackTransfers + kFeedbackTransfers];
int g_left_count = 0;

void keep_left_in_flight(libusb_transfer* transfer) {
    if (transfer != nullptr && g_left_count < static_cast<int>(std::size(g_left_in_flight)))
        g_left_in_flight[g_left_count++] = transfer;
}

}  // namespace

void free_transfers(transfer_slots& slots, bool all_collected) {
    if (!all_collected) {
        for (libusb_transfer* transfer : slots.playback) keep_left_in_flight(transfer);
        for (libusb_transfer* transfer : slots.feedback) keep_left_in_flight(transfer);
        return;
    }
    for (libusb_transfer*& transfer : slots.playback) free_slot(transfer);
    for (libusb_transfer*& transfer : slots.feedback) free_slot(transfer);
}
