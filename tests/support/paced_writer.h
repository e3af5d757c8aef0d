// A live writer for end-to-end runs: fixed blocks of a 1 kHz sine (-6 dBFS)
// on the left channel and a 1 Hz sine (-6 dBFS, the writer's position in
// its stream within a second, for latency) on the right, every N ms by CLOCK_MONOTONIC (absolute deadlines, so it
// keeps the computer's clock on average), non-blocking, counting the blocks
// it could not write whole because the pipe was full. A refused block is
// dropped, as a live source must; one written only in part ends the writer
// when the part is not whole frames (the stream would be off the frame
// boundary from there on), which the test then sees.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct paced_writer_stats {
    int64_t blocks_written = 0;
    int64_t blocks_dropped = 0;  // not written at all or only in part
    // Refused whole after the last block written: the reader had stopped
    // for good (a program that stops lets its queue play out before it
    // exits, with the writer still going); not in blocks_dropped.
    int64_t blocks_refused_at_end = 0;
    int64_t frames_written = 0;
    int64_t blocks_skipped = 0;  // in a stall (paced_shape)
    bool opened = false;
    // How late the writer itself came to its blocks (a loaded machine holds
    // it up between deadlines): the most any block was after its deadline,
    // and the blocks more than kWriterLateNs after theirs.
    int64_t most_late_ns = 0;
    int64_t blocks_late = 0;
    // With stamps asked for: (the writer's frames up to the end of the block,
    // dropped ones included; CLOCK_MONOTONIC ns) after every block written
    // (for a shaped writer, when the block was due: its lateness is its own).
    std::vector<std::pair<int64_t, int64_t>> stamps;
};

inline constexpr int64_t kWriterLateNs = 2000000;
// How a paced writer departs from writing each block on time.
struct paced_shape {
    // Its lateness sweeps from 0 to spread_ms and back (a triangle) over
    // pattern_s seconds, as a network player's blocks do that arrive in
    // bunches: its writes come up to spread_ms early-to-late around its mean.
    double spread_ms = 0;
    double pattern_s = 6.4;
    // A write the pipe has no room for waits for room (as a blocking
    // writer's would) instead of being dropped: blocks larger than the pipe.
    bool blocking = false;
    // From stall_at_s on its clock it writes nothing for stall_ms, and then
    // goes on where its clock is (what it missed is skipped, as a network
    // player that lost the stream does); the skipped blocks are not drops.
    double stall_at_s = 0;
    int stall_ms = 0;
};

// Writes into the named pipe at path (opened non-blocking once a reader has
// it) blocks of block_frames frames every period_ms, from when go is set
// until stop is set or the reader has gone.
paced_writer_stats run_paced_writer(const std::string& path, int rate, int block_frames, double period_ms,
                                    const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                    bool stamp_writes = false, const paced_shape* shape = nullptr);
