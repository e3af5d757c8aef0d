// How the playback stream is cut into transfers: how many packets (one a
// microframe, 125 us) a transfer carries and how many transfers are kept
// in flight. What is in flight is audio queued ahead of the device: the
// latency the transfers add, and the time a late completion handler has
// before the device runs out of packets.
//
// By default every profile streams 4 transfers of 40 packets (20 ms
// queued). With --low-latency the layout follows the profile, as a sound
// card's driver sizes its URBs from the period: 1 ms transfers at Lowest,
// 4 in flight; and the queue widens itself by one transfer whenever a
// completion comes so late that it nearly ran dry, never beyond what the
// default layout queues. Everything is allocated for the widest layout
// before streaming starts.
#pragma once

#include <cstdint>

// The most playback transfers a run may keep in flight (slots allocated).
inline constexpr int kMostPlaybackTransfers = 20;
// The most packets a playback transfer carries.
inline constexpr int kMostPacketsPerPlayback = 40;

struct playback_layout {
    int32_t packets;         // per transfer
    int32_t transfers;       // kept in flight now
    int32_t most_transfers;  // slots allocated: the widest it may grow to
    bool widens;             // grows after a completion that nearly ran dry
};

// Without --low-latency: 4 transfers of 40 packets (20 ms) in flight at
// every profile. It is also the most a widening layout ever queues.
inline constexpr playback_layout kDefaultPlaybackLayout = {40, 4, 4, false};

// The layout a run starts with, from the profile (0..4) and --low-latency.
playback_layout choose_playback_layout(int profile_index, bool low_latency);

// The time one transfer covers, in nanoseconds of the bus.
inline int64_t transfer_ns(const playback_layout& layout) { return int64_t{layout.packets} * 125000; }

// Frames queued in flight at the nominal rate (frames_per_packet a packet).
inline int32_t queued_frames(const playback_layout& layout, int32_t frames_per_packet) {
    return layout.packets * layout.transfers * frames_per_packet;
}

// Frames from the filling of a transfer to the device's converter, on
// average: the transfers queued ahead of it, half of its own, and the
// device FIFO's start level (1 ms), at the nominal rate.
inline int32_t playback_latency_frames(const playback_layout& layout, int32_t rate) {
    const int32_t transfer = layout.packets * (rate / 8000);
    return transfer * (2 * layout.transfers - 1) / 2 + rate / 1000;
}

// One step wider (one transfer more in flight); false at the widest.
bool widen_layout(playback_layout& layout);

// Where the bus's schedule stands, learnt from the completions: the
// monotonic time at which the schedule's first packet would have ended had
// every completion been seen at once, taken as the earliest any completion
// allows (a completion is never seen before its transfer ends), so that a
// handler's lateness is how much later than that it runs. The bus's clock
// and the host's may differ by a few tens of ppm: the estimate follows a
// bus slower than the host by up to kScheduleDriftPpm.
struct queue_clock {
    int64_t origin_ns;     // the schedule's start as the completions place it
    int64_t packets_done;  // packets completed since that start
    int32_t relearn;       // completions to pass over before learning it again (after the queue ran dry)
    bool known;
};

inline constexpr int64_t kScheduleDriftPpm = 200;

// A playback completion seen at now_ns: the audio still queued ahead of the
// device, in nanoseconds (the transfers in flight besides this one, less
// how late this one is seen; below 0 the queue ran dry, and the schedule
// is learnt again once the transfers resubmitted behind the gap are back),
// or a whole queue's worth while the schedule is being learnt.
int64_t note_playback_completion(queue_clock& clock, const playback_layout& layout, int64_t now_ns);

// A host controller wants an isochronous packet queued some time before its
// microframe (an xHCI controller's scheduling threshold is about 1 ms); a
// packet resubmitted later than that is missed.
inline constexpr int64_t kSchedulingMarginNs = 1000000;

// The queue nearly ran dry: less than one transfer and the scheduling
// margin was left ahead, so the next such delay would miss packets.
inline bool queue_nearly_dry(const playback_layout& layout, int64_t left_ns) {
    return left_ns < transfer_ns(layout) + kSchedulingMarginNs;
}

// A completion with left_ns queued (note_playback_completion's): widens the
// layout one step when it widens itself and the queue nearly ran dry; true
// when it did.
bool widen_after_completion(queue_clock& clock, playback_layout& layout, int64_t left_ns);
