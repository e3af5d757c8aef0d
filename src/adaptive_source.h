// The adaptive source: the pipe's frames through a converter whose ratio
// the fill controller moves by up to +/-1000 ppm, so that a writer on
// another clock (paced by the computer's clock, a network, another sound
// card) neither drains the pipe nor fills it. The converter is
// zita-resampler's VResampler (filter half-length 32); everything it and
// the source need is allocated by the set-up, before streaming.
//
// Playback starts once the pipe holds the target fill and starts again the
// same way after the writer ran dry, so a writer's start is never heard as
// a crackle. The conversion is not transparent, even at a ratio of exactly
// 1 (the filter's band edge sits just under the Nyquist frequency): without
// --adaptive the stream stays bit-exact.
#pragma once

#include <cstdint>

#include "fill_controller.h"
#include "frame_source.h"
#include "stream_types.h"

class VResampler;

struct adaptive_source {
    stream_state* state = nullptr;
    VResampler* converter = nullptr;
    float* input = nullptr;      // interleaved stereo, input_capacity frames
    float* output = nullptr;     // interleaved stereo, output_capacity frames
    int input_capacity = 0;
    int output_capacity = 0;
    int input_frames = 0;        // waiting for the converter
    fill_controller loop;
    bool playing = false;        // false: waiting for the pipe to hold the target
    int pipe_capacity_bytes = 0;
    double full_seconds = 0;     // how long the pipe has been full without a break
};

// Target fills: the profile's buffer times 24 frames (the pipe capacity the
// plain mode gives it; at 48000 Hz 24, 32, 64, 128 and 256 ms from Lowest to
// Highest), or target_ms when it is not 0.
int32_t adaptive_target_frames(const rate_config& config, const latency_profile& profile, int32_t target_ms);

// Allocates the converter and the buffers for the state's rate and sets the
// target; false (nothing left allocated) if memory ran out. The state's
// fifo_fd must be open (its capacity is read once here).
bool setup_adaptive_source(adaptive_source& source, stream_state& state, int32_t target_frames);
void release_adaptive_source(adaptive_source& source);

// The source for the playback handler (read_adaptive_frames).
frame_source adaptive_frame_source(adaptive_source& source);

// Up to `frames` converted whole frames at dest in the pipe's form; never
// blocks, never allocates. Notes the fill, the frames taken, the ratio and
// a full pipe in the stream state.
int read_adaptive_frames(adaptive_source& source, uint8_t* dest, int frames);
