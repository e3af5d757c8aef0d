// The ring of per-packet frame counts that carries the device's rate
// feedback to the playback stream. 128 entries indexed by masking; there is
// no "full" state (128 queued counts read as empty) and a push is never
// refused, so a feedback stream that outruns playback overwrites the oldest
// counts. The caller holds the stream lock.
#pragma once

#include <cstdint>

#include "stream/stream_types.h"

// Counts queued: 0..127.
inline uint32_t ring_fill_level(const stream_state& state) {
    return (state.ring_write - state.ring_read) & kRingMask;
}

inline bool ring_empty(const stream_state& state) { return state.ring_read == state.ring_write; }

// Appends the eight counts of one pattern row. More than 112 counts already
// queued (14 ms of packets) counts an overrun; the row is written all the same.
inline void ring_push_row(stream_state& state, const int32_t* row) {
    if (ring_fill_level(state) > kRingOverrunLevel) ++state.overruns;
    for (int j = 0; j < kPatternLength; ++j)
        state.frames_ring[(state.ring_write + static_cast<uint32_t>(j)) & kRingMask] = row[j];
    state.ring_write = (state.ring_write + kPatternLength) & kRingMask;
}

// The frame count of the next playback packet. An empty ring counts an
// underrun and gives the nominal count, so the packet still goes out.
inline int32_t ring_pop_count(stream_state& state, int32_t nominal) {
    if (ring_empty(state)) {
        ++state.underruns;
        return nominal;
    }
    const int32_t count = state.frames_ring[state.ring_read];
    state.ring_read = (state.ring_read + 1) & kRingMask;
    return count;
}
