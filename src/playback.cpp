#include "playback.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame_ring.h"
#include "pipe_frames.h"
#include "rate_tables.h"
#include "stream_types.h"
#include "writer_clock.h"

namespace {

// Spreads whole 6-byte pipe frames, packed from the start of buffer, into
// 12-byte device frames, the last two sample slots silent. Pipe frame k
// moves to 12 k; working from the last frame down, its new place only covers
// pipe frames 2k and 2k + 1, which have already moved, so no frame is
// overwritten before it has moved. Frame 0 stays where it is.
void widen_frames(uint8_t* buffer, int frames) {
    for (int k = frames - 1; k > 0; --k) {
        uint8_t* device_frame = buffer + k * kDeviceFrameBytes;
        std::memcpy(device_frame, buffer + k * kPipeFrameBytes, kPipeFrameBytes);
        std::memset(device_frame + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
    }
    if (frames > 0) std::memset(buffer + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
}

// Sizes every packet from the ring; returns the transfer's frames in all.
int take_packet_sizes(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    int frames = 0;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const int32_t count = ring_pop_count(state, nominal);
        transfer.iso_packet_desc[i].length = static_cast<unsigned int>(count * kDeviceFrameBytes);
        frames += count;
    }
    return frames;
}

// Cold stream: silent packets of the nominal size; ring and pipe untouched.
void fill_silence(libusb_transfer& transfer, int32_t nominal) {
    const int size = nominal * kDeviceFrameBytes;
    libusb_set_iso_packet_lengths(&transfer, static_cast<unsigned int>(size));
    transfer.length = transfer.num_iso_packets * size;
    std::memset(transfer.buffer, 0, static_cast<size_t>(transfer.length));
}

// A playback stream that stops circulating cannot recover: end the run.
void end_run_on_failure(stream_state& state) {
    state.stream_failed = true;
    is_running.store(false);
}

}  // namespace

// The packets lie back to back, so the frames of packet i, in order, are the
// transfer's frames from the sum of the earlier counts on: the transfer's
// audio is one run of frames, and filling the packets in order until the
// pipe's frames run out is the same as widening that run and zeroing the rest.
void fill_from_pipe(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    const int frames = take_packet_sizes(state, transfer, nominal);
    const int whole = state.source.read_frames(state.source.context, transfer.buffer, frames);
    note_source_transfer(state, frames, whole, state.source_taken_frames, state.source_fill_frames);
    widen_frames(transfer.buffer, whole);
    std::memset(transfer.buffer + whole * kDeviceFrameBytes, 0,
                static_cast<size_t>(frames - whole) * kDeviceFrameBytes);
    transfer.length = frames * kDeviceFrameBytes;
}

void LIBUSB_CALL iso_playback_callback(struct libusb_transfer* transfer) {
    stream_state& state = *static_cast<stream_state*>(transfer->user_data);
    // Whatever happens next, this transfer is back from the USB stack.
    --state.transfers_in_flight;
    if (!is_running.load()) return;
    if (transfer->status == LIBUSB_TRANSFER_CANCELLED) return;
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        std::fprintf(stderr, "\nPlayback callback error: %s\n", libusb_error_name(transfer->status));
        end_run_on_failure(state);
        return;
    }

    pthread_mutex_lock(&state.lock);
    const int32_t nominal = nominal_frames(state.config->rate);
    if (state.buffer_warmed)
        fill_from_pipe(state, *transfer, nominal);
    else
        fill_silence(*transfer, nominal);
    pthread_mutex_unlock(&state.lock);

    if (!is_running.load()) return;
    if (libusb_submit_transfer(transfer) < 0) {
        std::fprintf(stderr, "\nError resubmitting playback transfer\n");
        end_run_on_failure(state);
        return;
    }
    ++state.transfers_in_flight;
}
