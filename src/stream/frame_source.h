// Where the playback handler's audio comes from. The handler asks its source
// for whole frames in the pipe's 6-byte form (two 24-bit little-endian
// samples) and lays them out for the device itself, or, from a source that
// converts its writer's format anyway, in the device's form. The named pipe is the
// plain source; others (standard input, the adaptive resampler that follows a
// writer's clock, a PipeWire node) sit behind the same fields.
//
// A source is called on the real-time event thread with the stream lock
// held: it never blocks, never allocates and takes bounded time.
#pragma once

#include <cstdint>

struct frame_source {
    // Places up to `frames` whole frames at dest, back to back, and returns
    // how many it placed (0..frames); what it could not give is played as
    // silence. dest has room for `frames` device frames (12 bytes each), so a
    // source may use the space beyond frames x 6 bytes as scratch.
    int (*read_frames)(void* context, uint8_t* dest, int frames);
    void* context;
    // Called at every feedback completion, between the transfers, for a
    // source that follows its writer more closely than the transfers' 5 ms
    // (nullptr: not wanted). Same rules as read_frames.
    void (*look)(void* context);
    // The source lays its frames out as the device takes them (12 bytes,
    // the last six zero) in the pass that converts them from the writer's
    // format, so the handler does not move them again.
    bool device_frames = false;
};
