// A lock-free single-producer single-consumer ring of bytes between a
// regular file's reader thread and the real-time event thread, and the
// file's end as the reader met it. Storage is handed in, sized before
// streaming; neither side allocates, locks or waits. Positions count bytes
// for ever; the index is the position modulo the capacity, a power of two.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

struct byte_fifo {
    uint8_t* storage = nullptr;
    uint32_t capacity = 0;              // a power of two
    std::atomic<uint64_t> written{0};   // bytes the producer has published
    std::atomic<uint64_t> read{0};      // bytes the consumer has taken
    std::atomic<bool> ended{false};     // the producer met the file's end (or a read error): no more bytes come
    std::atomic<int> read_error{0};     // errno of the read that failed, 0 at a plain end
};

inline uint32_t byte_fifo_fill(const byte_fifo& fifo) {
    return static_cast<uint32_t>(fifo.written.load(std::memory_order_acquire) - fifo.read.load(std::memory_order_acquire));
}

// Producer: room for at most this many bytes now.
inline uint32_t byte_fifo_room(const byte_fifo& fifo) { return fifo.capacity - byte_fifo_fill(fifo); }

// Producer: where the next bytes go, and how many fit there without wrapping.
inline uint8_t* byte_fifo_write_place(byte_fifo& fifo, uint32_t& contiguous) {
    const uint64_t w = fifo.written.load(std::memory_order_relaxed);
    const uint32_t index = static_cast<uint32_t>(w & (fifo.capacity - 1));
    contiguous = std::min(byte_fifo_room(fifo), fifo.capacity - index);
    return fifo.storage + index;
}

// Producer: publishes n bytes written at the write place.
inline void byte_fifo_publish(byte_fifo& fifo, uint32_t n) {
    fifo.written.store(fifo.written.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

// Consumer: takes up to n bytes into dest; returns how many.
inline uint32_t byte_fifo_take(byte_fifo& fifo, uint8_t* dest, uint32_t n) {
    const uint64_t r = fifo.read.load(std::memory_order_relaxed);
    const uint64_t w = fifo.written.load(std::memory_order_acquire);
    n = std::min(n, static_cast<uint32_t>(w - r));
    const uint32_t index = static_cast<uint32_t>(r & (fifo.capacity - 1));
    const uint32_t first = std::min(n, fifo.capacity - index);
    std::memcpy(dest, fifo.storage + index, first);
    std::memcpy(dest + first, fifo.storage, n - first);
    fifo.read.store(r + n, std::memory_order_release);
    return n;
}
