#include "playback.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame_ring.h"
#include "pipe_frames.h"
#include "rate_tables.h"
#include "stream_types.h"

namespace {

// Spreads whole 6-byte pipe frames at packet into 12-byte device frames, the
// last two sample slots silent. Works from the last frame down so that no
// frame is overwritten before it has moved; frame 0 stays where it is.
void widen_frames(uint8_t* packet, int frames) {
    for (int k = frames - 1; k >= 0; --k) {
        uint8_t* device_frame = packet + k * kDeviceFrameBytes;
        std::memmove(device_frame, packet + k * kPipeFrameBytes, kPipeFrameBytes);
        std::memset(device_frame + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
    }
}

// Warm stream: each packet as many frames as the ring says, audio from the
// pipe, silence for whatever the pipe could not give.
void fill_from_pipe(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    uint8_t* position = transfer.buffer;
    int total = 0;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const int32_t count = ring_pop_count(state, nominal);
        const int size = count * kDeviceFrameBytes;
        const int whole = read_pipe_frames(state, position, count);
        widen_frames(position, whole);
        std::memset(position + whole * kDeviceFrameBytes, 0, static_cast<size_t>(size - whole * kDeviceFrameBytes));
        transfer.iso_packet_desc[i].length = static_cast<unsigned int>(size);
        total += size;
        position += size;
    }
    transfer.length = total;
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
