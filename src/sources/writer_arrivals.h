// Where a writer stands between its writes. A live writer makes its frames
// at a steady pace but writes them in blocks (10 ms, a graph cycle of
// 1024 frames, a 32 KiB buffer), so the pipe's fill is a sawtooth: it
// jumps by a block at each write and sinks as the device takes its frames.
// Read at the transfers' instants, which keep step with the writer's blocks
// for tens of seconds at a time, that sawtooth reads as a slow wander of
// up to a block, and a loop holding the raw fill turns it into a wander of
// the latency.
//
// So the pipe is emptied often (at every feedback and playback completion,
// every 1 to 5 ms), each look that finds new frames read marks the moment
// of a write, and the frames the writer has made since its last
// write (the time since then, at most one block) are counted as in hand:
// pipe + made-since-the-last-write is the writer's position against the
// device's, steady across the block, good to the time between two looks.
// The longest the writer has been seen to go between two writes (a block,
// or longer where its writes come late, as ffmpeg -re's do on its 10 ms
// polling) tells how low the pipe sinks just before a write.
#pragma once

#include <cstdint>

struct writer_arrivals {
    int32_t rate = 0;
    int64_t known_frames = 0;     // in hand at the last look, less what was taken since
    int64_t last_look_ns = 0;
    int64_t last_write_ns = 0;    // when a look last found new bytes
    int32_t largest_block = 0;    // the most frames one look has found arrived
    int32_t longest_wait = 0;     // the longest time between two writes, in frames
    bool last_write_timely = false;  // the last write was seen within a look's interval
    bool looked = false;
};

void arrivals_init(writer_arrivals& a, int32_t rate);

// A look: the writer's frames read and not yet taken, with those still in
// the pipe, are `frames` at now_ns. The first look only learns what is
// there (it may be a backlog, not a block).
void arrivals_look(writer_arrivals& a, int64_t frames, int64_t now_ns);

// The reader took `frames` since the last look.
void arrivals_taken(writer_arrivals& a, int64_t frames);

// The writer's rhythm: the most frames it may hold back between writes
// (its largest block, or its longest wait between writes if longer).
int32_t arrivals_rhythm(const writer_arrivals& a);

// Frames the writer has made since its last write: the time since then at
// the device's rate, at most its rhythm (a writer that stops does not
// count as one still making frames).
int32_t arrivals_unwritten(const writer_arrivals& a, int64_t now_ns);

// True while the writer is writing: its last write came no longer ago than
// its rhythm (a writer that has stopped is not counted on).
bool arrivals_writing(const writer_arrivals& a, int64_t now_ns);
