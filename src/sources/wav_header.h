// A writer may start its stream with a WAV header (sox -t wav, ffmpeg -f wav
// to a pipe, with the sizes left unknown). The header is read, checked
// against the device's format and never played.
#pragma once

#include <cstddef>
#include <cstdint>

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
    wav_format format;
};

// Parses the first `size` bytes of a stream that starts with "RIFF".
wav_parse parse_wav_header(const uint8_t* bytes, std::size_t size);

// True when the format is what the device plays: 24-bit signed PCM, stereo, at `rate`.
bool wav_matches_device(const wav_format& format, int32_t rate);

// The message for a stream the device cannot play as it is ("the stream is
// 44100 Hz, 16-bit, mono; the device runs at 48000 Hz, 24-bit, stereo:
// convert it with ..."), ending in a newline.
void describe_wav_mismatch(char* out, std::size_t size, const wav_format& format, int32_t rate);
