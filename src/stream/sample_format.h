// The sample formats a writer may put into the pipe, each stereo, little
// endian, interleaved, with ALSA's names, and their conversion to the
// device's 24-bit samples. A stream is converted as it is read, in the same
// pass that lays its frames out for the device.
#pragma once

#include <cstdint>

enum class sample_format : uint8_t {
    s24_3le,   // 24 bits in three bytes: what the device plays, as it stands
    s24_le,    // 24 bits in the low three bytes of a 4-byte word (MPD's and Snapcast's "24-bit")
    s16_le,    // 16 bits, shifted up by 8: exact
    s32_le,    // the top 24 of 32 bits: exact for a 24-bit source, the low byte dropped otherwise
    float_le,  // 32-bit IEEE float times 2^23, rounded to nearest, clipped to the 24-bit range
};

inline constexpr int kSampleFormats = 5;
inline constexpr int kMaxInputFrameBytes = 8;  // the widest stereo frame of these formats

// Bytes of one stereo frame in the format: 6, 8, 4, 8, 8.
int format_frame_bytes(sample_format format);

// ALSA's name of the format ("S24_3LE", ...).
const char* format_name(sample_format format);

// The format of an ALSA name in any case; false when it is none of the five.
bool parse_sample_format(const char* name, sample_format& format);

// Converts `frames` whole frames of `format` at src into 12-byte device
// frames at dest (the two channels in the first six bytes, six zero bytes
// after them). In place from the end: src may lie anywhere from dest +
// frames x (12 - frame bytes) on, so a caller reads the writer's bytes to
// the end of the space the device frames will fill and converts forwards.
void convert_to_device_frames(sample_format format, const uint8_t* src, uint8_t* dest, int frames);

// The same into 6-byte frames (the two 24-bit samples alone), for sources
// that work on the pipe's frames; src may lie from dest + frames x (6 -
// frame bytes) on, or anywhere at or after dest for formats at least as wide.
void convert_to_pipe_frames(sample_format format, const uint8_t* src, uint8_t* dest, int frames);
