// What a raw stream's first bytes look like, for a writer whose format was
// not given: MPD and Snapcast write "24-bit" as S24_LE (each sample's 24
// bits in a 4-byte word, the top byte its sign), a 24-bit source in 32-bit
// words leaves every low byte zero, and 16-bit audio read as 24-bit is noise
// where 16-bit samples are smooth. Looked at once, off the handlers; only
// said, nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/sample_format.h"
#include "stream/stream_types.h"

// The format the bytes (a stream read as S24_3LE, from a frame boundary)
// fit better, or false when S24_3LE fits, or nothing can be told (silence,
// too few bytes, noise).
bool guess_other_format(const uint8_t* bytes, size_t count, sample_format& likely);

// Once the input holds a full probe of a raw stream read as S24_3LE: the
// notice naming the --format that fits (true), or nothing. Once a run.
bool take_format_notice(pipe_input& input, char* text, size_t size);
