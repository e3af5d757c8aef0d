// Runs in the guest: writes the counter stream (frame k carries k left and
// 3k+1 right) into the program's pipe, frames 1..N, then closes it.
// usage: guest_feed PIPE FRAMES
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "counter_stream.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PIPE FRAMES\n", argv[0]);
        return 2;
    }
    const int64_t frames = std::atoll(argv[2]);
    const int fd = open(argv[1], O_WRONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr int64_t kBlockFrames = 1024;
    std::vector<uint8_t> block;
    int64_t written = 0;
    while (written < frames) {
        const int64_t count = std::min(kBlockFrames, frames - written);
        block.clear();
        counter_frames(written + 1, count, block);
        size_t done = 0;
        while (done < block.size()) {
            const ssize_t n = write(fd, block.data() + done, block.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::perror("write");
                close(fd);
                std::printf("feed: wrote %lld frames (short)\n", static_cast<long long>(written));
                return 1;
            }
            done += static_cast<size_t>(n);
        }
        written += count;
    }
    close(fd);
    std::printf("feed: wrote %lld frames\n", static_cast<long long>(written));
    return 0;
}
