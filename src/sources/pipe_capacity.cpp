#include "sources/pipe_capacity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

long round_to_pages(long wanted, long page_bytes) {
    long pages = 1;
    while (pages * page_bytes < wanted) pages *= 2;
    return pages * page_bytes;
}

}  // namespace

long pipe_capacity_for(const latency_profile& profile, long page_bytes, bool low_latency, int frame_bytes) {
    if (page_bytes <= 0) page_bytes = 4096;
    const long frames_per_sample = low_latency ? kLowLatencyPipeFramesPerBufferSample : kPipeFramesPerBufferSample;
    const long wanted = static_cast<long>(profile.buffer_samples) * frames_per_sample * frame_bytes;
    // A pipe of one page takes a write only once the reader has emptied it
    // (the kernel appends to a page, never into the room a read left at its
    // start), so a writer that keeps it full leaves it empty at times.
    return round_to_pages(low_latency ? std::max(wanted, 2 * page_bytes) : wanted, page_bytes);
}

long adaptive_pipe_capacity_for(const latency_profile& profile, int32_t target_frames, long page_bytes, int frame_bytes,
                                int32_t rate) {
    if (page_bytes <= 0) page_bytes = 4096;
    long wanted = pipe_capacity_for(profile, page_bytes, false, frame_bytes);
    wanted = std::max({wanted, kAdaptivePipeLeastBytes, 4L * target_frames * frame_bytes, static_cast<long>(rate) * frame_bytes});
    // An unprivileged program may not go past /proc/sys/fs/pipe-max-size (1 MiB by default).
    if (wanted > kAdaptivePipeMostBytes) wanted = kAdaptivePipeMostBytes;
    return round_to_pages(wanted, page_bytes);
}

long system_pipe_max_bytes() {
    long most = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%ld", &most) != 1) most = 0;
        std::fclose(f);
    }
    return most > 0 ? most : 1;
}

adaptive_pipe_sizing size_pipe_for_adaptive(int fd, const latency_profile& profile, int32_t target_frames, int frame_bytes,
                                            int32_t rate) {
    adaptive_pipe_sizing sized;
    sized.wanted_bytes = adaptive_pipe_capacity_for(profile, target_frames, sysconf(_SC_PAGESIZE), frame_bytes, rate);
    if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(sized.wanted_bytes)) < 0 && errno == EPERM) {
        sized.refused = true;
        sized.system_most_bytes = system_pipe_max_bytes();
        if (sized.system_most_bytes < sized.wanted_bytes) (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(sized.system_most_bytes));
    }
    sized.got_bytes = pipe_capacity_bytes(fd);
    return sized;
}

void size_pipe_for_profile(int fd, const latency_profile& profile, bool low_latency, int frame_bytes) {
    const long bytes = pipe_capacity_for(profile, sysconf(_SC_PAGESIZE), low_latency, frame_bytes);
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

int32_t pipe_capacity_bytes(int fd) {
    const int bytes = fcntl(fd, F_GETPIPE_SZ);
    return bytes > 0 ? bytes : 0;
}
