#include "streaming_run.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "feedback.h"
#include "health_monitor.h"
#include "pipe_frames.h"
#include "playback.h"
#include "rate_tables.h"
#include "source_figures.h"

namespace {

constexpr int kDrainBlockBytes = 4096;
constexpr long kEventPassUs = 100000;

void pass_events() {
    struct timeval tv = {0, kEventPassUs};
    libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
}

void submit_first(libusb_transfer* transfer, stream_state& state) {
    // A transfer refused here simply takes no part in the run.
    if (libusb_submit_transfer(transfer) == 0) ++state.transfers_in_flight;
}

libusb_transfer* make_transfer(int packets, int buffer_bytes, bool zeroed) {
    libusb_transfer* transfer = libusb_alloc_transfer(packets);
    if (transfer == nullptr) return nullptr;
    transfer->buffer = static_cast<unsigned char*>(zeroed ? std::calloc(1, buffer_bytes) : std::malloc(buffer_bytes));
    return transfer;
}

double monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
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
    for (libusb_transfer*& slot : slots.playback) {
        slot = make_transfer(kPacketsPerPlayback, buffer_bytes, true);
        if (slot == nullptr || slot->buffer == nullptr) {
            std::fprintf(stderr, "Could not allocate a playback transfer.\n");
            return false;
        }
        libusb_fill_iso_transfer(slot, handle, kPlaybackEndpoint, slot->buffer, buffer_bytes, kPacketsPerPlayback,
                                 iso_playback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(slot, nominal_packet_bytes(rate));
        submit_first(slot, state);
    }
    const int packets = state.profile->feedback_packets;
    for (libusb_transfer*& slot : slots.feedback) {
        slot = make_transfer(packets, kFeedbackBufferBytes, false);
        if (slot == nullptr || slot->buffer == nullptr) {
            std::fprintf(stderr, "Could not allocate a feedback transfer.\n");
            return false;
        }
        libusb_fill_iso_transfer(slot, handle, kFeedbackEndpoint, slot->buffer, kFeedbackBufferBytes, packets,
                                 feedback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(slot, kFeedbackPacketBytes);
        submit_first(slot, state);
    }
    return true;
}

bool start_monitor(logger_args& args, pthread_t& thread) {
    if (pthread_create(&thread, nullptr, logging_thread_func, &args) != 0) {
        std::fprintf(stderr, "Failed to create logging thread.\n");
        return false;
    }
    return true;
}

void run_stream(stream_state& state, const logger_args& args) {
    std::printf("Draining stale data from FIFO pipe to ensure stream alignment...\n");
    unsigned char scratch[kDrainBlockBytes];
    discard_stale_frames(state, scratch, kDrainBlockBytes);
    char notice[256];
    pthread_mutex_lock(&state.lock);
    state.started_off_frame_boundary = state.partial_frame_bytes > 0;
    const bool off_boundary = format_off_boundary_notice(state, notice, sizeof notice);
    pthread_mutex_unlock(&state.lock);
    if (off_boundary) std::printf("%s\n", notice);
    std::printf("\n--- Playback active. Press Ctrl+C to stop. ---\n");
    if (!args.minimal_log) std::printf("\n\n\n\n\n");
    std::fflush(stdout);
    while (is_running.load()) {
        pass_events();
        // Between event passes, on a standard output that never blocks (the
        // run's message queue takes this over).
        pthread_mutex_lock(&state.lock);
        const bool ahead = take_writer_ahead_notice(state, notice, sizeof notice);
        pthread_mutex_unlock(&state.lock);
        if (ahead) {
            std::printf("\n%s\n", notice);
            std::fflush(stdout);
        }
    }
    // The source's figures as the run ends (until the run summary carries them).
    char figures[256];
    pthread_mutex_lock(&state.lock);
    format_source_figures(figures, sizeof figures, state);
    pthread_mutex_unlock(&state.lock);
    std::printf("\nSource: %s\n", figures);
    std::fflush(stdout);
}

bool cancel_and_collect_transfers(stream_state& state, transfer_slots& slots, int collect_limit_ms) {
    for (libusb_transfer* transfer : slots.playback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);
    for (libusb_transfer* transfer : slots.feedback)
        if (transfer != nullptr) libusb_cancel_transfer(transfer);

    // One pass in any case; more until every cancelled transfer has come back.
    const double deadline = monotonic_ms() + collect_limit_ms;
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
