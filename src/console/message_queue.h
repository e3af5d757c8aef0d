// Console messages from the real-time event thread, handed to a thread that
// may block on output. The completion handlers never write to a terminal or
// a pipe themselves: they post their messages here (a fixed ring of slots,
// formatted in place, no allocation, never waiting) and the monitor thread
// writes them, in order, outside the stream lock. A full queue drops the
// message and counts it; the count is reported with the next message written.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kMessageSlots = 32;  // a power of two
inline constexpr int kMessageBytes = 320;  // the longest, the real-time line with two refusals

struct console_message {
    int fd;  // 1: standard output, 2: standard error
    char text[kMessageBytes];
};

struct message_queue {
    console_message slots[kMessageSlots];
    std::atomic<uint32_t> posted;   // messages ever posted (the producer's index)
    std::atomic<uint32_t> written;  // messages ever taken (the consumer's index)
    std::atomic<uint64_t> dropped;
    uint64_t dropped_reported;      // the consumer's own
};

// The one producer: the thread that passes USB events (the handlers and, in
// the streaming stage, main). Formats with printf rules; a text longer than a
// slot is cut.
void post_message(message_queue& queue, int fd, const char* format, ...) __attribute__((format(printf, 3, 4)));

// True when messages wait to be written (read by the consumer).
inline bool messages_waiting(const message_queue& queue) {
    return queue.posted.load(std::memory_order_acquire) != queue.written.load(std::memory_order_relaxed);
}

// The one consumer at a time: writes every queued message in order, then a
// line on standard error if messages were dropped since the last report.
void write_queued_messages(message_queue& queue);
