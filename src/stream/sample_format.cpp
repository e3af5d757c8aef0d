#include "stream/sample_format.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

struct format_row {
    sample_format format;
    const char* name;
    int frame_bytes;
};

constexpr format_row kFormats[kSampleFormats] = {
    {sample_format::s24_3le, "S24_3LE", 6}, {sample_format::s24_le, "S24_LE", 8},
    {sample_format::s16_le, "S16_LE", 4},   {sample_format::s32_le, "S32_LE", 8},
    {sample_format::float_le, "FLOAT_LE", 8},
};

const format_row& row_of(sample_format format) { return kFormats[static_cast<int>(format)]; }

// n bytes (1..4) as a little-endian value.
uint32_t load_bytes(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Six sample bytes, then two zero bytes, as one word in memory order.
void store_word(uint8_t* out, uint64_t word, size_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, bytes);
    } else {
        for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// To the nearest integer, ties to even (the default rounding mode), as
// lrintf rounds, in one instruction where the processor has it (lrintf is a
// library call unless math errors are off).
int32_t round_to_int(float x) {
#if defined(__SSE__)
    return _mm_cvtss_si32(_mm_set_ss(x));
#else
    return static_cast<int32_t>(std::lrintf(x));
#endif
}

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr uint64_t kMask24 = 0xffffff;

// Each format's frame as one word: the left sample's 24 bits, then the
// right's (bits 24..47), the rest zero. Little-endian hosts load the frame
// in one or two words; others assemble it byte by byte.
struct s24_3le_frame {
    static constexpr int bytes = 6;
    // Eight bytes hold the frame and two of the next: not at the last frame,
    // whose bytes may end the space.
    static uint64_t word(const uint8_t* p, bool last) {
        if (kLittle && !last) return load<uint64_t>(p) & ((uint64_t{1} << 48) - 1);
        return load_bytes(p, 3) | uint64_t{load_bytes(p + 3, 3)} << 24;
    }
};
struct s24_le_frame {
    static constexpr int bytes = 8;
    static uint64_t word(const uint8_t* p, bool) {
        const uint64_t w = kLittle ? load<uint64_t>(p) : load_bytes(p, 4) | uint64_t{load_bytes(p + 4, 4)} << 32;
        return (w & kMask24) | ((w >> 32) & kMask24) << 24;
    }
};
struct s16_le_frame {
    static constexpr int bytes = 4;
    static uint64_t word(const uint8_t* p, bool) {
        const uint64_t w = kLittle ? load<uint32_t>(p) : load_bytes(p, 4);
        return (w & 0xffff) << 8 | (w >> 16) << 32;
    }
};
struct s32_le_frame {
    static constexpr int bytes = 8;
    static uint64_t word(const uint8_t* p, bool) {
        const uint64_t w = kLittle ? load<uint64_t>(p) : load_bytes(p, 4) | uint64_t{load_bytes(p + 4, 4)} << 32;
        return ((w >> 8) & kMask24) | ((w >> 40) & kMask24) << 24;
    }
};
struct float_le_frame {
    static constexpr int bytes = 8;
    static uint32_t sample(const uint8_t* p) {
        const float v = std::bit_cast<float>(kLittle ? load<uint32_t>(p) : load_bytes(p, 4));
        float x = v * 8388608.0f;
        // Clipped to the 24-bit range; NaN, which compares false, is silence.
        if (!(x >= -8388608.0f)) x = x != x ? 0.0f : -8388608.0f;
        if (x > 8388607.0f) x = 8388607.0f;
        return static_cast<uint32_t>(round_to_int(x));
    }
    static uint64_t word(const uint8_t* p, bool) {
        return (sample(p) & kMask24) | (sample(p + 4) & kMask24) << 24;
    }
};

// Frame k is loaded whole before its output is stored: with src at the end
// of dest's space, the output of the last frame covers its own input.
template <class Frame, int kOutBytes>
void convert(const uint8_t* src, uint8_t* dest, int frames) {
    static_assert(kOutBytes == 6 || kOutBytes == 12);
    constexpr uint32_t kSilence = 0;
    for (int k = 0; k < frames; ++k) {
        const uint64_t word = Frame::word(src + static_cast<size_t>(k) * Frame::bytes, k == frames - 1);
        uint8_t* out = dest + static_cast<size_t>(k) * kOutBytes;
        if constexpr (kOutBytes == 12) {
            store_word(out, word, sizeof word);
            std::memcpy(out + sizeof word, &kSilence, sizeof kSilence);
        } else {
            store_word(out, word, 6);
        }
    }
}

template <int kOutBytes>
void convert_as(sample_format format, const uint8_t* src, uint8_t* dest, int frames) {
    switch (format) {
    case sample_format::s24_3le: convert<s24_3le_frame, kOutBytes>(src, dest, frames); break;
    case sample_format::s24_le: convert<s24_le_frame, kOutBytes>(src, dest, frames); break;
    case sample_format::s16_le: convert<s16_le_frame, kOutBytes>(src, dest, frames); break;
    case sample_format::s32_le: convert<s32_le_frame, kOutBytes>(src, dest, frames); break;
    case sample_format::float_le: convert<float_le_frame, kOutBytes>(src, dest, frames); break;
    }
}

}  // namespace

int format_frame_bytes(sample_format format) { return row_of(format).frame_bytes; }

const char* format_name(sample_format format) { return row_of(format).name; }

bool parse_sample_format(const char* name, sample_format& format) {
    for (const format_row& row : kFormats) {
        size_t i = 0;
        while (row.name[i] != '\0' && std::toupper(static_cast<unsigned char>(name[i])) == row.name[i]) ++i;
        if (row.name[i] == '\0' && name[i] == '\0') {
            format = row.format;
            return true;
        }
    }
    return false;
}

void convert_to_device_frames(sample_format format, const uint8_t* src, uint8_t* dest, int frames) {
    convert_as<12>(format, src, dest, frames);
}

void convert_to_pipe_frames(sample_format format, const uint8_t* src, uint8_t* dest, int frames) {
    convert_as<6>(format, src, dest, frames);
}
