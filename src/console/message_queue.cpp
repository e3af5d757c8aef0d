/*
 * Passes console text from one posting thread to one writing thread through a ring of slots,
 * without a lock. Each side advances its own index with a release store that the other side reads
 * with acquire, so a slot's contents are complete before it changes hands.
 */
#include "console/message_queue.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/console.h"

void post_message(message_queue& queue, int fd, const char* format, ...) {
    const uint32_t posted = queue.posted.load(std::memory_order_relaxed);
    // Unsigned subtraction stays right when the counters wrap: posted 2 and written 4294967294
    // give 4 slots in use.
    if (posted - queue.written.load(std::memory_order_acquire) >= kMessageSlots) {
        queue.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    console_message& slot = queue.slots[posted & (kMessageSlots - 1)];
    slot.fd = fd;
    va_list args;
    va_start(args, format);
    std::vsnprintf(slot.text, sizeof slot.text, format, args);
    va_end(args);
    queue.posted.store(posted + 1, std::memory_order_release);
}

void write_queued_messages(message_queue& queue) {
    uint32_t written = queue.written.load(std::memory_order_relaxed);
    const uint32_t posted = queue.posted.load(std::memory_order_acquire);
    for (; written != posted; ++written) {
        const console_message& slot = queue.slots[written & (kMessageSlots - 1)];
        console_write(slot.fd, slot.text, std::strlen(slot.text));
        // Released only after console_write returns, because the producer may then overwrite this
        // slot at once.
        queue.written.store(written + 1, std::memory_order_release);
    }
    const uint64_t dropped = queue.dropped.load(std::memory_order_relaxed);
    if (dropped != queue.dropped_reported) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "\n(%" PRIu64 " console message(s) lost: too many at once)\n",
                                    dropped - queue.dropped_reported);
        console_write(2, line, static_cast<size_t>(n));
        queue.dropped_reported = dropped;
    }
}
