// The input pipe's capacity follows the chosen latency profile: the audio
// that waits in a full pipe is latency, and by default (64 KiB) it would be
// the same for every profile and larger than any of them.
#pragma once

#include "stream/stream_types.h"

// Pipe frames a profile lets wait in the pipe per sample of its buffer;
// with --low-latency a quarter of that.
inline constexpr int kPipeFramesPerBufferSample = 24;
inline constexpr int kLowLatencyPipeFramesPerBufferSample = 6;

// The capacity asked for: buffer_samples x 24 frames of the stream's
// format (frame_bytes: 6 for packed 24-bit, 8 for 4-byte samples; x 6
// with --low-latency, and never below two pages), rounded up to a
// power-of-two number of pages (as the kernel would), never below one page.
long pipe_capacity_for(const latency_profile& profile, long page_bytes, bool low_latency = false,
                       int frame_bytes = kPipeFrameBytes);

// Resizes the pipe behind fd with F_SETPIPE_SZ. A refusal (not a pipe, over
// the system's limit, more data waiting than the new size holds) is not an
// error: the pipe keeps its size and nothing is said.
void size_pipe_for_profile(int fd, const latency_profile& profile, bool low_latency = false,
                           int frame_bytes = kPipeFrameBytes);

// The adaptive mode holds the fill at a target instead of letting the pipe
// fill up, so the pipe is made large enough that a live writer never meets
// it full (a writer that drops the rest of a partial write would leave its
// stream off the frame boundary): the profile's capacity, at least 64 KiB
// and at least four times the target fill (up to 1 MiB).
inline constexpr long kAdaptivePipeLeastBytes = 65536;
inline constexpr long kAdaptivePipeMostBytes = 1L << 20;
long adaptive_pipe_capacity_for(const latency_profile& profile, int32_t target_frames, long page_bytes,
                                int frame_bytes = kPipeFrameBytes);
void size_pipe_for_adaptive(int fd, const latency_profile& profile, int32_t target_frames,
                            int frame_bytes = kPipeFrameBytes);

// The bytes the pipe behind fd holds when full; 0 when it is no pipe.
int32_t pipe_capacity_bytes(int fd);
