#include "stream/playback_layout.h"

#include <algorithm>

namespace {

constexpr int32_t kDefaultQueuedPackets = kDefaultPlaybackLayout.packets * kDefaultPlaybackLayout.transfers;

// --low-latency, by profile from Lowest to Highest: packets a transfer and
// transfers in flight at the start (1 ms x 4, 1 ms x 6, 2 ms x 4, 3 ms x 4,
// and the default's 5 ms x 4).
struct low_latency_row {
    int32_t packets;
    int32_t transfers;
};
constexpr low_latency_row kLowLatencyRows[5] = {{8, 4}, {8, 6}, {16, 4}, {24, 4}, {40, 4}};

}  // namespace

playback_layout choose_playback_layout(int profile_index, bool low_latency) {
    if (!low_latency || profile_index < 0 || profile_index > 4) return kDefaultPlaybackLayout;
    const low_latency_row& row = kLowLatencyRows[profile_index];
    playback_layout layout{row.packets, row.transfers, 0, true};
    layout.most_transfers = std::clamp(kDefaultQueuedPackets / row.packets, row.transfers, kMostPlaybackTransfers);
    return layout;
}

bool widen_layout(playback_layout& layout) {
    if (layout.transfers >= layout.most_transfers) return false;
    ++layout.transfers;
    return true;
}

int64_t note_playback_completion(queue_clock& clock, const playback_layout& layout, int64_t now_ns) {
    const int64_t whole_queue = int64_t{layout.transfers - 1} * transfer_ns(layout);
    clock.packets_done += layout.packets;
    if (clock.relearn > 0) {
        --clock.relearn;
        return whole_queue;
    }
    if (!clock.known) {
        clock.known = true;
        clock.packets_done = 0;
        clock.origin_ns = now_ns;
        return whole_queue;
    }
    const int64_t expected = clock.origin_ns + clock.packets_done * 125000;
    int64_t late = now_ns - expected;
    if (late < 0) {
        // Seen earlier than the schedule allowed: the schedule is earlier.
        clock.origin_ns += late;
        late = 0;
    } else {
        // A bus slower than the host's clock makes every completion a little
        // later than the last; so much a transfer is taken as drift.
        clock.origin_ns += std::min(late, transfer_ns(layout) * kScheduleDriftPpm / 1000000);
    }
    // The queue ran dry: the transfers resubmitted behind the gap start a
    // new schedule; it is learnt once they are back.
    if (late > whole_queue) {
        clock.known = false;
        clock.relearn = layout.transfers;
    }
    return whole_queue - late;
}

bool widen_after_completion(queue_clock&, playback_layout& layout, int64_t left_ns) {
    if (!layout.widens || !queue_nearly_dry(layout, left_ns)) return false;
    return widen_layout(layout);
}
