/*
 * Sums what the takes of a run lack into the caller's record, so that the headroom grows by the
 * run's total rather than take by take, while a whole take clears the run but not the overall
 * count or the notice time.
 */
#include "sources/graph_shorts.h"

#include <algorithm>

namespace {

// A machine that stays late is told about once a second.
constexpr int64_t kSayAtLargestEveryNs = 1000000000;

}  // namespace

short_step note_take(graph_shorts& shorts, uint32_t wanted, uint32_t got, uint32_t headroom, uint32_t step,
                     uint32_t largest, int64_t now_ns) {
    short_step result;
    result.headroom = headroom;
    if (got >= wanted) {
        end_short_run(shorts);
        return result;
    }
    shorts.short_frames += wanted - got;
    shorts.run_short += wanted - got;
    // With a step of 128, takes short by 100 and then 50 need 128, then 256: each adds 128, since
    // only what the run has not yet grown is added.
    const uint32_t needed = (shorts.run_short + step - 1) / step * step;
    if (needed > shorts.run_grown) {
        result.headroom = std::min(largest, headroom + (needed - shorts.run_grown));
        shorts.run_grown = needed;
    }
    if (shorts.run_said) return result;
    if (result.headroom == headroom) {
        // Nothing grew: the headroom stands at its largest already.
        if (shorts.said_at_largest_ns != 0 && now_ns - shorts.said_at_largest_ns < kSayAtLargestEveryNs)
            return result;
        shorts.said_at_largest_ns = now_ns;
    }
    shorts.run_said = true;
    result.say = true;
    return result;
}

void end_short_run(graph_shorts& shorts) {
    shorts.run_short = 0;
    shorts.run_grown = 0;
    shorts.run_said = false;
}
