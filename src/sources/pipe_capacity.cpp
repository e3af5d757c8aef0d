#include "sources/pipe_capacity.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

long round_to_pages(long wanted, long page_bytes) {
    long pages = 1;
    while (pages * page_bytes < wanted) pages *= 2;
    return pages * page_bytes;
}

}  // namespace

long pipe_capacity_for(const latency_profile& profile, long page_bytes) {
    if (page_bytes <= 0) page_bytes = 4096;
    return round_to_pages(static_cast<long>(profile.buffer_samples) * kPipeFramesPerBufferSample * kPipeFrameBytes,
                          page_bytes);
}

long adaptive_pipe_capacity_for(const latency_profile& profile, int32_t target_frames, long page_bytes) {
    if (page_bytes <= 0) page_bytes = 4096;
    long wanted = pipe_capacity_for(profile, page_bytes);
    if (wanted < kAdaptivePipeLeastBytes) wanted = kAdaptivePipeLeastBytes;
    const long four_targets = 4L * target_frames * kPipeFrameBytes;
    if (wanted < four_targets) wanted = four_targets;
    // An unprivileged program may not go past /proc/sys/fs/pipe-max-size (1 MiB by default).
    if (wanted > kAdaptivePipeMostBytes) wanted = kAdaptivePipeMostBytes;
    return round_to_pages(wanted, page_bytes);
}

void size_pipe_for_adaptive(int fd, const latency_profile& profile, int32_t target_frames) {
    const long bytes = adaptive_pipe_capacity_for(profile, target_frames, sysconf(_SC_PAGESIZE));
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

void size_pipe_for_profile(int fd, const latency_profile& profile) {
    const long bytes = pipe_capacity_for(profile, sysconf(_SC_PAGESIZE));
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

int32_t pipe_capacity_frames(int fd) {
    const int bytes = fcntl(fd, F_GETPIPE_SZ);
    return bytes > 0 ? bytes / kPipeFrameBytes : 0;
}
