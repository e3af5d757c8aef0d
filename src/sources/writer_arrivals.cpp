#include "sources/writer_arrivals.h"

#include <algorithm>

#include "stream/stream_types.h"

namespace {

// Looks further apart than this (the event thread held up) do not teach
// the writer's rhythm: what piled up meanwhile is the stall, not a block,
// and the write was seen late.
constexpr int64_t kLookGapForBlockNs = 6000000;
// A longer wait between two writes is a pause (the pipe runs dry and the
// stream starts again), not the writer's rhythm.
constexpr int64_t kLongestRhythmNs = 250000000;

int64_t frames_in(int64_t ns, int32_t rate) { return std::min<int64_t>(ns, 1000000000) * rate / 1000000000; }

}  // namespace

void arrivals_init(writer_arrivals& a, int32_t rate) {
    a = writer_arrivals{};
    a.rate = rate;
}

void arrivals_look(writer_arrivals& a, int64_t frames_now, int64_t now_ns) {
    const bool first = !a.looked;
    const int64_t since_look = now_ns - a.last_look_ns;
    a.looked = true;
    a.last_look_ns = now_ns;
    if (first) {
        a.known_frames = frames_now;
        return;
    }
    if (frames_now > a.known_frames) {
        const bool timely = since_look <= kLookGapForBlockNs;
        if (timely) {
            const int64_t frames = frames_now - a.known_frames;
            a.largest_block = static_cast<int32_t>(std::max<int64_t>(a.largest_block, frames));
            const int64_t wait = now_ns - a.last_write_ns;
            if (a.last_write_timely && wait <= kLongestRhythmNs)
                a.longest_wait = static_cast<int32_t>(std::max<int64_t>(a.longest_wait, frames_in(wait, a.rate)));
        }
        a.last_write_ns = now_ns;
        a.last_write_timely = timely;
    }
    a.known_frames = frames_now;
}

void arrivals_taken(writer_arrivals& a, int64_t frames) { a.known_frames = std::max<int64_t>(0, a.known_frames - frames); }

int32_t arrivals_rhythm(const writer_arrivals& a) { return std::max(a.largest_block, a.longest_wait); }

int32_t arrivals_unwritten(const writer_arrivals& a, int64_t now_ns) {
    if (a.last_write_ns == 0 || now_ns <= a.last_write_ns) return 0;
    return static_cast<int32_t>(std::min<int64_t>(frames_in(now_ns - a.last_write_ns, a.rate), arrivals_rhythm(a)));
}

bool arrivals_writing(const writer_arrivals& a, int64_t now_ns) {
    if (a.last_write_ns == 0) return false;
    return now_ns - a.last_write_ns <= static_cast<int64_t>(arrivals_rhythm(a)) * 1000000000 / a.rate + kLookGapForBlockNs;
}
