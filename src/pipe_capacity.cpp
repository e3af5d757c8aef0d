/*
 * Sizes a pipe to a multiple of the profile's buffer, rounded up to a power-of-two number of
 * pages.
 */
#include "pipe_capacity.h"

#include <fcntl.h>
#include <unistd.h>

long pipe_capacity_for(const latency_profile& profile, long page_bytes) {
    if (page_bytes <= 0) page_bytes = 4096;
    const long wanted = static_cast<long>(profile.buffer_samples) * kPipeFramesPerBufferSample * kPipeFrameBytes;
    // With 4096-byte pages, 10000 wanted bytes take 4 pages, 16384 bytes.
    long pages = 1;
    while (pages * page_bytes < wanted) pages *= 2;
    return pages * page_bytes;
}

void size_pipe_for_profile(int fd, const latency_profile& profile) {
    const long bytes = pipe_capacity_for(profile, sysconf(_SC_PAGESIZE));
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}
