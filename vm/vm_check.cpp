// Checks a capture of the counter stream frame by frame: every frame 1..N
// present, in order, none twice. Prints one line; exit status 0 when whole.
// With --runs: the runs of consecutive counters the capture holds (the
// stream may break off where the device was pulled), as "runs A-B C-D ...;
// foreign N" (frames that are no counter frame or go backwards).
// usage: vm_check WAV FRAMES RATE
//        vm_check --runs WAV
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counter_stream.h"
#include "wav_reader.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--runs") {
        const wav_capture capture = read_wav_capture(argv[2]);
        if (!capture.ok) {
            std::printf("capture %s: unreadable\n", argv[2]);
            return 1;
        }
        const counter_runs runs = find_counter_runs(capture.frames);
        std::printf("runs");
        for (const counter_runs::run& r : runs.runs)
            std::printf(" %lld-%lld", static_cast<long long>(r.first), static_cast<long long>(r.last));
        std::printf("; foreign %lld", static_cast<long long>(runs.foreign));
        // The first frame that is no counter frame: say what its channels hold
        // (a right sample of another frame is the channels gone apart).
        int64_t previous = 0;
        for (size_t i = 0; i < capture.frames.size() && runs.foreign > 0; ++i) {
            const wav_frame& f = capture.frames[i];
            if (f.left == 0 && f.right == 0) continue;
            if (f.right == counter_right(f.left) && f.left > previous) {
                previous = f.left;
                continue;
            }
            std::printf(" (first at capture frame %zu: left %u, right %u", i, f.left, f.right);
            if (f.right % 3 == 1) std::printf(", the right sample of frame %u", (f.right - 1) / 3);
            std::printf(")");
            break;
        }
        std::printf("\n");
        return 0;
    }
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
