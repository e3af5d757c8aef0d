// A lock-free single-producer single-consumer ring of whole 6-byte frames
// (two 24-bit little-endian samples), between a producer thread that writes
// frames and the real-time event thread that reads them. The storage is
// handed in, sized before streaming; neither side allocates, locks or waits.
// The positions count frames for ever (64 bits never wrap in practice); the
// ring index is the position modulo the capacity, a power of two.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "stream/stream_types.h"

struct frame_fifo {
    uint8_t* storage = nullptr;  // capacity x 6 bytes
    uint32_t capacity = 0;       // frames, a power of two
    std::atomic<uint64_t> written{0};  // frames the producer has published
    std::atomic<uint64_t> read{0};     // frames the consumer has taken
};

// capacity must be a power of two; storage holds capacity frames.
inline void fifo_attach(frame_fifo& fifo, uint8_t* storage, uint32_t capacity) {
    fifo.storage = storage;
    fifo.capacity = capacity;
    fifo.written.store(0);
    fifo.read.store(0);
}

// Frames queued, as the consumer sees them (exact from the consumer's thread,
// a lower bound of the truth from the producer's).
inline uint32_t fifo_fill(const frame_fifo& fifo) {
    return static_cast<uint32_t>(fifo.written.load(std::memory_order_acquire) -
                                 fifo.read.load(std::memory_order_acquire));
}

namespace frame_fifo_detail {

// Copies frames between linear memory and the ring at position `at`, in at
// most two pieces where the ring wraps.
inline void copy_in(frame_fifo& fifo, uint64_t at, const uint8_t* src, uint32_t frames) {
    const uint32_t index = static_cast<uint32_t>(at & (fifo.capacity - 1));
    const uint32_t first = std::min(frames, fifo.capacity - index);
    std::memcpy(fifo.storage + static_cast<size_t>(index) * kPipeFrameBytes, src,
                static_cast<size_t>(first) * kPipeFrameBytes);
    std::memcpy(fifo.storage, src + static_cast<size_t>(first) * kPipeFrameBytes,
                static_cast<size_t>(frames - first) * kPipeFrameBytes);
}

inline void copy_out(const frame_fifo& fifo, uint64_t at, uint8_t* dest, uint32_t frames) {
    const uint32_t index = static_cast<uint32_t>(at & (fifo.capacity - 1));
    const uint32_t first = std::min(frames, fifo.capacity - index);
    std::memcpy(dest, fifo.storage + static_cast<size_t>(index) * kPipeFrameBytes,
                static_cast<size_t>(first) * kPipeFrameBytes);
    std::memcpy(dest + static_cast<size_t>(first) * kPipeFrameBytes, fifo.storage,
                static_cast<size_t>(frames - first) * kPipeFrameBytes);
}

}  // namespace frame_fifo_detail

// Producer: appends up to `frames` frames; returns how many fitted (the rest
// is the caller's to count as dropped).
inline uint32_t fifo_write(frame_fifo& fifo, const uint8_t* src, uint32_t frames) {
    const uint64_t w = fifo.written.load(std::memory_order_relaxed);
    const uint64_t r = fifo.read.load(std::memory_order_acquire);
    const uint32_t room = fifo.capacity - static_cast<uint32_t>(w - r);
    const uint32_t n = std::min(frames, room);
    frame_fifo_detail::copy_in(fifo, w, src, n);
    fifo.written.store(w + n, std::memory_order_release);
    return n;
}

// Consumer: takes up to `frames` frames into dest, back to back; returns how many.
inline uint32_t fifo_read(frame_fifo& fifo, uint8_t* dest, uint32_t frames) {
    const uint64_t r = fifo.read.load(std::memory_order_relaxed);
    const uint64_t w = fifo.written.load(std::memory_order_acquire);
    const uint32_t n = std::min(frames, static_cast<uint32_t>(w - r));
    frame_fifo_detail::copy_out(fifo, r, dest, n);
    fifo.read.store(r + n, std::memory_order_release);
    return n;
}
