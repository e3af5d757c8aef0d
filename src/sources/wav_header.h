// A writer may start its stream with a WAV header (sox -t wav, ffmpeg -f wav
// to a pipe, with the sizes left unknown or made up). The header is read,
// checked against the device's rate, gives the stream's sample format and is
// never played.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/sample_format.h"

// The four bytes a WAV stream starts with.
inline constexpr uint8_t kWavMagic[4] = {'R', 'I', 'F', 'F'};
// Longest header taken: the RIFF header, "fmt " and any chunks (LIST, fact,
// ...) before "data".
inline constexpr std::size_t kMaxWavHeaderBytes = 1024;

struct wav_format {
    uint16_t format_tag = 0;  // 1 PCM, 3 float, 0xfffe extensible (its sub-format's tag here)
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t block_align = 0;
};

enum class wav_verdict {
    need_more,  // read `more` bytes and ask again
    header,     // a complete header of `header_bytes` bytes; the audio follows it
    invalid,    // not a WAV header this program can read
};

struct wav_parse {
    wav_verdict verdict = wav_verdict::need_more;
    std::size_t more = 0;          // need_more: bytes to add before asking again
    std::size_t header_bytes = 0;  // header: its length
    uint32_t data_bytes = 0;       // header: the data chunk's declared length (0 or 0xffffffff: unknown)
    wav_format format;
};

// Parses the first `size` bytes of a stream that starts with "RIFF".
wav_parse parse_wav_header(const uint8_t* bytes, std::size_t size);

// The sample format of a stereo stream of 16-, 24- or 32-bit PCM or 32-bit
// float (plain or extensible), which is converted as it is read; false for
// anything else (mono, 8-bit, 64-bit float, compressed, ...).
bool wav_sample_format(const wav_format& format, sample_format& sample);

// True when the stream can be played at `rate`: one of those formats, at that rate.
bool wav_matches_device(const wav_format& format, int32_t rate);

// The message for a stream the device cannot play at `rate` ("the stream is
// 44100 Hz, 16-bit, mono; ...: convert it with ..."; a stream at another of
// the device's rates gets "run with -r 44100"), ending in a newline.
void describe_wav_mismatch(char* out, std::size_t size, const wav_format& format, int32_t rate);
