// Checks a capture of the counter stream frame by frame: every frame 1..N
// present, in order, none twice. Prints one line; exit status 0 when whole.
// usage: vm_check WAV FRAMES RATE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counter_stream.h"
#include "wav_reader.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WAV FRAMES RATE\n", argv[0]);
        return 2;
    }
    const int64_t frames = std::atoll(argv[2]);
    const int rate = std::atoi(argv[3]);
    const wav_capture capture = read_wav_capture(argv[1]);
    if (!capture.ok) {
        std::printf("capture %s: unreadable\n", argv[1]);
        return 1;
    }
    const counter_check check = check_counter_capture(capture.frames);
    const bool whole = check.ok && check.audio_frames == frames && check.last_counter == frames;
    std::printf("capture %s: rate %d, %zu frames; %s; %s\n", argv[1], capture.rate, capture.frames.size(),
                describe(check).c_str(), whole && capture.rate == rate ? "WHOLE" : "NOT WHOLE");
    return whole && capture.rate == rate ? 0 : 1;
}
