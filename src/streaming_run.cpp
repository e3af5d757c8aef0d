#include "streaming_run.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "feedback.h"
#include "health_monitor.h"
#include "monotonic_clock.h"
#include "pipe_frames.h"
#include "playback.h"
#include "rate_tables.h"
#include "realtime.h"
#include "stop_request.h"
#include "source_figures.h"

namespace {

constexpr int kDrainBlockBytes = 4096;
constexpr long kEventPassUs = 100000;

void pass_events() {
    struct timeval tv = {0, kEventPassUs};
    libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
}

// A transfer the USB stack refuses at the start would leave the stream
// without it for the whole run (with none accepted, a stream that plays
// nothing yet looks healthy): the start-up fails instead.
bool submit_first(libusb_transfer* transfer, stream_state& state, const char* kind, int index) {
    const int result = libusb_submit_transfer(transfer);
    if (result == 0) {
        ++state.transfers_in_flight;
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

bool start_transfers(libusb_device_handle* handle, stream_state& state, transfer_slots& slots) {
    const int32_t rate = state.config->rate;
    const int buffer_bytes = playback_buffer_bytes(rate);
    for (int i = 0; i < kPlaybackTransfers; ++i) {
        libusb_transfer*& slot = slots.playback[i];
        slot = make_transfer(kPacketsPerPlayback, buffer_bytes, true);
        if (slot == nullptr || slot->buffer == nullptr) {
            std::fprintf(stderr, "Could not allocate a playback transfer.\n");
            return false;
        }
        libusb_fill_iso_transfer(slot, handle, kPlaybackEndpoint, slot->buffer, buffer_bytes, kPacketsPerPlayback,
                                 iso_playback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(slot, nominal_packet_bytes(rate));
        if (!submit_first(slot, state, "playback", i)) return false;
    }
    const int packets = state.profile->feedback_packets;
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

bool start_monitor(logger_args& args, pthread_t& thread) {
    pthread_attr_t attr;
    const bool small = small_stack_attributes(attr);
    const int created = pthread_create(&thread, small ? &attr : nullptr, logging_thread_func, &args);
    if (small) pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fprintf(stderr, "Failed to create logging thread.\n");
        return false;
    }
    return true;
}

void run_stream(stream_state& state, bool minimal_log) {
    // The transfers are in flight: from here on this thread writes nothing
    // itself. Its lines go through the monitor's queue, in order with the
    // handlers' messages, and the monitor reserves the dashboard after them.
    // Standard input's writer is the program's own (`sox ... | brindlecast
    // --pipe -`): what already waits in it is the start of the audio.
    char notice[kMessageBytes];
    if (!state.reads_stdin && state.fifo_fd >= 0) {
        post_message(state.messages, 1, "Draining stale data from FIFO pipe to ensure stream alignment...\n");
        unsigned char scratch[kDrainBlockBytes];
        discard_stale_frames(state, scratch, kDrainBlockBytes);
        pthread_mutex_lock(&state.lock);
        state.started_off_frame_boundary = state.partial_frame_bytes > 0;
        const bool off_boundary = format_off_boundary_notice(state, notice, sizeof notice);
        pthread_mutex_unlock(&state.lock);
        if (off_boundary) post_message(state.messages, 1, "%s\n", notice);
    }
    post_message(state.messages, 1, "\n--- Playback active. Press Ctrl+C to stop. ---\n");
    // Room for the five lines the dashboard redraws in place (six with the
    // adaptive source's line).
    if (!minimal_log) post_message(state.messages, 1, state.adaptive ? "\n\n\n\n\n\n" : "\n\n\n\n\n");
    state.display_ready.store(true);
    wake_monitor();
    while (is_running.load()) {
        pass_events();
        pthread_mutex_lock(&state.lock);
        const bool ahead = take_writer_ahead_notice(state, notice, sizeof notice);
        pthread_mutex_unlock(&state.lock);
        if (ahead) post_message(state.messages, 1, "\n%s\n", notice);
    }
}

void print_run_summary(const stream_state& state) {
    if (state.source_from_pipe) {
        char figures[256];
        format_source_figures(figures, sizeof figures, state);
        std::printf("Source: %s\n", figures);
    }
    const double seconds = static_cast<double>(state.frames_played) / state.config->rate;
    std::printf("Run summary: %.1f s of audio played, %" PRIu64 " packets lost (%" PRIu64 " frames), %" PRIu64
                " underruns, %" PRIu64 " overruns, %" PRIu64 " sync losses\n",
                seconds, state.lost_packets, state.lost_frames, state.underruns, state.overruns, state.sync_losses);
}

bool cancel_and_collect_transfers(stream_state& state, transfer_slots& slots, int collect_limit_ms) {
    for (libusb_transfer* transfer : slots.playback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);
    for (libusb_transfer* transfer : slots.feedback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);

    // One pass in any case; more until every cancelled transfer has come back.
    const int64_t deadline = monotonic_ms() + collect_limit_ms;
    do {
        pass_events();
    } while (state.transfers_in_flight > 0 && monotonic_ms() < deadline);
    if (state.transfers_in_flight > 0) {
        std::fprintf(stderr, "%d transfer(s) did not complete after cancellation; leaving them allocated.\n",
                     state.transfers_in_flight);
        return false;
    }
    return true;
}

void free_transfers(transfer_slots& slots, bool all_collected) {
    if (!all_collected) return;
    for (libusb_transfer*& transfer : slots.playback) free_slot(transfer);
    for (libusb_transfer*& transfer : slots.feedback) free_slot(transfer);
}
