// The bytes of the input, whatever carries them: first those read earlier
// and handed back (a new stream's header found inside a read), then the
// regular file's ring or the pipe itself. And where in a run of bytes a new
// writer's stream begins: a WAV header ("RIFF", its size, "WAVE").
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "stream/stream_types.h"

// Up to `bytes` bytes into dest (at most kPendingInputBytes - 8). Returns the
// count, 0 at the end of the input (every writer gone, the file read to its
// end), -1 when nothing is there now (never waits). `ended` is set when the
// end was met, also after bytes handed back earlier were returned.
ssize_t take_input(pipe_input& input, uint8_t* dest, size_t bytes, bool& ended);

// Copies up to n of the next bytes into out without taking them (reading
// the source into the bytes handed back where they are not there yet);
// returns how many; `ended` as for take_input.
size_t peek_input(pipe_input& input, uint8_t* out, size_t n, bool& ended);

// Hands bytes back, to be taken again before anything else.
void hand_back_input(pipe_input& input, const uint8_t* bytes, size_t count);

struct stream_start_scan {
    size_t at;      // where a header starts (or may start); the run's length when nowhere
    bool complete;  // "RIFF" and "WAVE" both there; false: the run ends inside what may be one
};

// The first place in bytes[0, count) where a WAV header starts; with
// more_coming, a run that ends in what may still become one ("RIF",
// "RIFF\x24\0", ...) gives that place, incomplete.
stream_start_scan find_stream_start(const uint8_t* bytes, size_t count, bool more_coming);

// The same for bytes just taken from the input: a header that begins in
// their last bytes is looked for in the bytes that follow too (peeked, not
// taken). Incomplete only where the input has not yet the rest of it.
stream_start_scan find_stream_start_taken(pipe_input& input, const uint8_t* bytes, size_t count, bool ended);
