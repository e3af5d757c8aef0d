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
// fill up, and empties the pipe into a stage of its own at every read (so
// the pipe's size adds no latency). The pipe is made large enough that a
// live writer never meets it full (a writer that drops the rest of a
// partial write would leave its stream off the frame boundary) and that a
// writer's block of up to a second comes in one write, dated when it was
// made and learned whole from the first: the profile's capacity, at least
// 64 KiB, four times the target fill and one second of the stream at
// `rate`, up to 1 MiB.
inline constexpr long kAdaptivePipeLeastBytes = 65536;
inline constexpr long kAdaptivePipeMostBytes = 1L << 20;
long adaptive_pipe_capacity_for(const latency_profile& profile, int32_t target_frames, long page_bytes, int frame_bytes,
                                int32_t rate);

// What sizing the adaptive pipe gave: the capacity asked for, the one the
// pipe has, and whether the system refused the first (beyond
// /proc/sys/fs/pipe-max-size for an unprivileged program, whose figure is
// then system_most_bytes: the pipe is made that large instead).
struct adaptive_pipe_sizing {
    long wanted_bytes = 0;
    long got_bytes = 0;
    bool refused = false;
    long system_most_bytes = 0;
};
adaptive_pipe_sizing size_pipe_for_adaptive(int fd, const latency_profile& profile, int32_t target_frames, int frame_bytes,
                                            int32_t rate);

// /proc/sys/fs/pipe-max-size: the largest pipe an unprivileged program may
// ask for (1 when it cannot be read).
long system_pipe_max_bytes();

// The bytes the pipe behind fd holds when full; 0 when it is no pipe.
int32_t pipe_capacity_bytes(int fd);
