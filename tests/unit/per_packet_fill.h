// The playback refill as it was done before one read per transfer: one pipe
// read per packet, straight into the packet's place, widened there. Kept as
// the reference the one-read refill must match byte for byte, and as the
// baseline its cost is measured against.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <cstring>

#include "stream/frame_ring.h"
#include "sources/pipe_frames.h"
#include "stream/stream_types.h"

inline void per_packet_widen(uint8_t* packet, int frames) {
    for (int k = frames - 1; k >= 0; --k) {
        uint8_t* device_frame = packet + k * kDeviceFrameBytes;
        std::memmove(device_frame, packet + k * kPipeFrameBytes, kPipeFrameBytes);
        std::memset(device_frame + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
    }
}

// Same contract as fill_from_pipe: the caller holds the stream lock.
inline void per_packet_fill_from_pipe(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    uint8_t* position = transfer.buffer;
    int total = 0;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const int32_t count = ring_pop_count(state, nominal);
        const int size = count * kDeviceFrameBytes;
        const int whole = read_pipe_frames(state, position, count);
        per_packet_widen(position, whole);
        std::memset(position + whole * kDeviceFrameBytes, 0, static_cast<size_t>(size - whole * kDeviceFrameBytes));
        transfer.iso_packet_desc[i].length = static_cast<unsigned int>(size);
        total += size;
        position += size;
    }
    transfer.length = total;
}
