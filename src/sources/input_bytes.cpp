/*
 * Puts a small store of pending bytes in front of the file's ring or the pipe, and searches runs
 * of bytes for a WAV header. take_input empties the store before it reads the source; peek_input
 * reads ahead into the store, and hand_back_input puts bytes before what it holds, so the stream's
 * order is kept. find_stream_start_taken joins both halves: it peeks past a run to settle a header
 * cut off at its end.
 */
#include "sources/input_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sources/byte_fifo.h"

namespace {

constexpr size_t kMagicBytes = 4;
constexpr size_t kFormIdAt = 8;  // "WAVE" after "RIFF" and the 4-byte size
constexpr size_t kStartBytes = 12;

size_t take_pending(pipe_input& input, uint8_t* dest, size_t bytes) {
    const size_t n = std::min<size_t>(bytes, input.pending_bytes);
    std::memcpy(dest, input.pending + input.pending_at, n);
    input.pending_at += static_cast<uint32_t>(n);
    input.pending_bytes -= static_cast<uint32_t>(n);
    if (input.pending_bytes == 0) input.pending_at = 0;
    return n;
}

// One read of the file's ring or the pipe: >0 bytes, 0 at the end, -1 none now.
ssize_t take_from_source(pipe_input& input, uint8_t* dest, size_t bytes) {
    if (input.file == nullptr) {
        const ssize_t got = read(input.fifo_fd, dest, bytes);
        // A short read, an empty one and a failed one all count as drained; only a request filled
        // completely leaves the source marked as perhaps holding more.
        input.source_drained = got < static_cast<ssize_t>(bytes);
        return got;
    }
    const bool ended = input.file->ended.load(std::memory_order_acquire);  // before the take: nothing published after it
    const uint32_t got = byte_fifo_take(*input.file, dest, static_cast<uint32_t>(bytes));
    input.source_drained = got < bytes;
    if (got > 0) return got;
    return ended ? 0 : -1;
}

}  // namespace

ssize_t take_input(pipe_input& input, uint8_t* dest, size_t bytes, bool& ended) {
    ended = false;
    bytes = std::min<size_t>(bytes, kPendingInputBytes - kMaxInputFrameBytes);
    const size_t held = take_pending(input, dest, bytes);
    if (held == bytes) return static_cast<ssize_t>(held);
    const ssize_t got = take_from_source(input, dest + held, bytes - held);
    ended = got == 0;
    // With bytes already copied, a -1 from the source counts as nothing: 5 held and none there
    // returns 5. At the end of the input, `ended` is set beside the count.
    if (held > 0) return static_cast<ssize_t>(held) + std::max<ssize_t>(got, 0);
    return got;
}

size_t peek_input(pipe_input& input, uint8_t* out, size_t n, bool& ended) {
    ended = false;
    if (input.pending_bytes < n) {
        // The n bytes must lie in one piece from pending_at; where they would run past the store's
        // end, what is held slides to the front first. n may not exceed kPendingInputBytes.
        if (input.pending_at + n > kPendingInputBytes) {
            std::memmove(input.pending, input.pending + input.pending_at, input.pending_bytes);
            input.pending_at = 0;
        }
        uint8_t* end = input.pending + input.pending_at + input.pending_bytes;
        const ssize_t got = take_from_source(input, end, n - input.pending_bytes);
        ended = got == 0;
        if (got > 0) input.pending_bytes += static_cast<uint32_t>(got);
    }
    const size_t have = std::min<size_t>(n, input.pending_bytes);
    std::memcpy(out, input.pending + input.pending_at, have);
    return have;
}

void hand_back_input(pipe_input& input, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    // With pending_at 2, 3 bytes held and 6 handed back, the 3 move to offset 6 and the 6 go in at
    // 0, leaving 9. count plus what is held must fit the store.
    if (input.pending_at < count) {
        std::memmove(input.pending + count, input.pending + input.pending_at, input.pending_bytes);
        input.pending_at = static_cast<uint32_t>(count);
    }
    input.pending_at -= static_cast<uint32_t>(count);
    std::memmove(input.pending + input.pending_at, bytes, count);
    input.pending_bytes += static_cast<uint32_t>(count);
}

stream_start_scan find_stream_start(const uint8_t* bytes, size_t count, bool more_coming) {
    const uint8_t* end = bytes + count;
    for (const uint8_t* r = bytes; r < end; ++r) {
        r = static_cast<const uint8_t*>(std::memchr(r, 'R', static_cast<size_t>(end - r)));
        if (r == nullptr) break;
        const size_t left = static_cast<size_t>(end - r);
        if (left >= kStartBytes) {
            if (std::memcmp(r, "RIFF", kMagicBytes) == 0 && std::memcmp(r + kFormIdAt, "WAVE", kMagicBytes) == 0)
                return {static_cast<size_t>(r - bytes), true};
            continue;
        }
        if (!more_coming) break;
        const bool magic = std::memcmp(r, "RIFF", std::min(left, kMagicBytes)) == 0;
        // The four size bytes are never compared. With 10 bytes left, "RIFF" and the two bytes at
        // offset 8 ("WA") must match; with 3 left, "RIF" is enough.
        if (magic && (left <= kFormIdAt || std::memcmp(r + kFormIdAt, "WAVE", left - kFormIdAt) == 0))
            return {static_cast<size_t>(r - bytes), false};
    }
    return {count, false};
}

stream_start_scan find_stream_start_taken(pipe_input& input, const uint8_t* bytes, size_t count, bool ended) {
    const stream_start_scan whole = find_stream_start(bytes, count, !ended);
    if (whole.complete || whole.at == count || ended) return whole;
    // The last bytes, then as many as would complete a header begun in them.
    constexpr size_t kTail = kStartBytes - 1;
    const size_t tail = std::min(count, kTail);
    uint8_t window[2 * kTail];
    std::memcpy(window, bytes + count - tail, tail);
    bool peek_ended = false;
    const size_t peeked = peek_input(input, window + tail, kTail, peek_ended);
    const stream_start_scan near = find_stream_start(window, tail + peeked, !peek_ended);
    if (near.at >= tail) return {count, false};  // none, or one that starts after these bytes
    // With 100 bytes taken and "RIFF" in the last four, tail is 11 and near.at is 7, so the header
    // is at 96.
    return {count - tail + near.at, near.complete};
}
