/*
 * Parses a WAV header from the first bytes of a stream and decides whether the audio behind it can
 * be played. The parser keeps nothing between calls: it walks the chunks from byte 0 each time and
 * answers with the bytes still lacking, with the finished header, or with a refusal. The format
 * found goes through wav_sample_format, on which both the rate check and the error message rest.
 */
#include "sources/wav_header.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stream/rate_tables.h"

namespace {

constexpr std::size_t kRiffHeaderBytes = 12;  // "RIFF", size, "WAVE"
constexpr std::size_t kChunkHeaderBytes = 8;  // id, size
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xfffe;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since p[3] << 24 done in int would overflow from 0x80 up.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Every caller has found have < want, so `more` is at least 1. Refusing a `want` over the limit
// bounds what the caller must buffer.
wav_parse need(std::size_t have, std::size_t want) {
    wav_parse p;
    if (want > kMaxWavHeaderBytes) {
        p.verdict = wav_verdict::invalid;
        return p;
    }
    p.more = want - have;
    return p;
}

wav_parse invalid() {
    wav_parse p;
    p.verdict = wav_verdict::invalid;
    return p;
}

}  // namespace

// For a plain 16-byte fmt chunk, 12 bytes in hand bring a call for 8 more, 20 for 16, 36 for 8,
// and 44 give a header of 44 bytes.
wav_parse parse_wav_header(const uint8_t* bytes, std::size_t size) {
    if (size < kRiffHeaderBytes) return need(size, kRiffHeaderBytes);
    if (std::memcmp(bytes, kWavMagic, 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) return invalid();
    wav_format format;
    bool have_format = false;
    std::size_t at = kRiffHeaderBytes;
    for (;;) {
        if (size < at + kChunkHeaderBytes) return need(size, at + kChunkHeaderBytes);
        const uint8_t* chunk = bytes + at;
        const uint32_t chunk_bytes = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return invalid();
            wav_parse p;
            p.verdict = wav_verdict::header;
            p.header_bytes = at + kChunkHeaderBytes;
            // Not held to the limit below: this counts audio, not header.
            p.data_bytes = chunk_bytes;
            p.format = format;
            return p;
        }
        // Chunks are padded to an even length.
        const std::size_t next = at + kChunkHeaderBytes + chunk_bytes + (chunk_bytes & 1u);
        // The first test matters where size_t has 32 bits: a length of 0xffffffff would wrap
        // `next` to at + 8 and pass the second.
        if (chunk_bytes > kMaxWavHeaderBytes || next > kMaxWavHeaderBytes) return invalid();
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below end at byte 16.
            if (chunk_bytes < 16) return invalid();
            if (size < next) return need(size, next);
            const uint8_t* f = chunk + kChunkHeaderBytes;
            format.format_tag = le16(f);
            format.channels = le16(f + 2);
            format.rate = le32(f + 4);
            format.block_align = le16(f + 12);
            format.bits = le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag is the first two bytes of the sub-format GUID.
            if (format.format_tag == kFormatExtensible && chunk_bytes >= 40) format.format_tag = le16(f + 24);
            have_format = true;
        }
        if (size < next) return need(size, next);
        at = next;
    }
}

// The block_align test refuses padded samples: 24 bits must come as 6 bytes a frame, not 8.
// `sample` holds only when the result is true; 64-bit float sets it and still returns false.
bool wav_sample_format(const wav_format& format, sample_format& sample) {
    if (format.channels != 2 || format.block_align != 2 * format.bits / 8) return false;
    if (format.format_tag == kFormatFloat) {
        sample = sample_format::float_le;
        return format.bits == 32;
    }
    if (format.format_tag != kFormatPcm) return false;
    switch (format.bits) {
    case 16: sample = sample_format::s16_le; return true;
    case 24: sample = sample_format::s24_3le; return true;
    case 32: sample = sample_format::s32_le; return true;  // extensible 24-in-32 is left-justified: the top 24 bits
    default: return false;
    }
}

bool wav_matches_device(const wav_format& format, int32_t rate) {
    sample_format sample;
    return wav_sample_format(format, sample) && format.rate == static_cast<uint32_t>(rate);
}

void describe_wav_mismatch(char* out, std::size_t size, const wav_format& format, int32_t rate) {
    sample_format sample;
    const bool convertible = wav_sample_format(format, sample);
    // A rate over INT32_MAX would turn negative in the cast, so it is ruled out first.
    const bool device_rate = format.rate <= INT32_MAX && find_rate_config(static_cast<int32_t>(format.rate)) != nullptr;
    if (convertible && device_rate) {
        std::snprintf(out, size,
                      "Error: the stream is %u Hz; the device runs at %d Hz: run with -r %u, or convert it with, for "
                      "example, sox IN -t wav -r %d -\n",
                      static_cast<unsigned>(format.rate), rate, static_cast<unsigned>(format.rate), rate);
        return;
    }
    const char* kind = format.format_tag == kFormatPcm     ? ""
                       : format.format_tag == kFormatFloat ? " float"
                                                           : " (not PCM)";
    // The longest text, "65535 channels", takes 15 bytes with its terminator.
    char channels[24];
    if (format.channels == 1)
        std::snprintf(channels, sizeof channels, "mono");
    else if (format.channels == 2)
        std::snprintf(channels, sizeof channels, "stereo");
    else
        std::snprintf(channels, sizeof channels, "%u channels", static_cast<unsigned>(format.channels));
    std::snprintf(out, size,
                  "Error: the stream is %u Hz, %u-bit%s, %s; the device runs at %d Hz, stereo (16-, 24- or 32-bit, "
                  "or float): convert with, for example, sox IN -t wav -r %d -e signed-integer -b 24 -c 2 -\n",
                  static_cast<unsigned>(format.rate), static_cast<unsigned>(format.bits), kind, channels, rate, rate);
}
