// Runs in the guest: writes the counter stream (frame k carries k left and
// 3k+1 right) into the program's pipe, frames 1..N, then closes it; or
// writes a 24-bit stereo WAV file of frames FIRST..FIRST+N-1 for a player,
// followed by 4096 frames of silence (pw-play loses what its last, partly
// filled buffer holds when it drains at the end of a file).
// usage: guest_feed PIPE FRAMES
//        guest_feed --wav FILE FIRST FRAMES
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "counter_stream.h"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kSilentTail = 4096;

void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int write_wav(const char* path, int64_t first, int64_t frames) {
    std::vector<uint8_t> data;
    counter_frames(first, frames, data);
    data.resize(data.size() + static_cast<size_t>(kSilentTail) * kCounterFrameBytes, 0);
    std::vector<uint8_t> file;
    const uint32_t bytes = static_cast<uint32_t>(data.size());
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    put_le(file, 36 + bytes, 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(file, 16, 4);
    put_le(file, 1, 2);  // PCM
    put_le(file, 2, 2);
    put_le(file, kRate, 4);
    put_le(file, kRate * kCounterFrameBytes, 4);
    put_le(file, kCounterFrameBytes, 2);
    put_le(file, 24, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    put_le(file, bytes, 4);
    file.insert(file.end(), data.begin(), data.end());
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--wav") return write_wav(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PIPE FRAMES\n       %s --wav FILE FIRST FRAMES\n", argv[0], argv[0]);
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
