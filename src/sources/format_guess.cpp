#include "sources/format_guess.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kLeastWords = 256;     // non-silent 4-byte words before anything is told
constexpr double kAlmostAll = 0.995;    // of them that must fit
constexpr double kSmooth = 0.3;         // mean step over mean level of music
constexpr double kRough = 0.7;          // the same, of a stream read in the wrong width

// Every fourth byte the sign of the byte before it (S24_LE), or every low
// byte of a word zero (a 24-bit source in S32_LE); silence tells nothing.
bool fits_words(const uint8_t* b, size_t count, sample_format& likely) {
    size_t told = 0, signed_top = 0, zero_low = 0;
    for (size_t i = 0; i + 4 <= count; i += 4) {
        if ((b[i] | b[i + 1] | b[i + 2] | b[i + 3]) == 0) continue;
        ++told;
        if (b[i + 3] == ((b[i + 2] & 0x80) != 0 ? 0xff : 0x00)) ++signed_top;
        if (b[i] == 0) ++zero_low;
    }
    if (told < kLeastWords) return false;
    // A quiet 24-bit source in 32-bit words has its top byte the sign of the
    // one below too: the zero low bytes tell it first.
    if (static_cast<double>(zero_low) >= kAlmostAll * static_cast<double>(told)) {
        likely = sample_format::s32_le;
        return true;
    }
    if (static_cast<double>(signed_top) >= kAlmostAll * static_cast<double>(told)) {
        likely = sample_format::s24_le;
        return true;
    }
    return false;
}

// Mean step between a channel's neighbouring samples over their mean level,
// the samples `width` bytes wide, stereo.
double roughness(const uint8_t* b, size_t count, int width) {
    const size_t frame = static_cast<size_t>(2 * width);
    double steps = 0, level = 0;
    int64_t last[2] = {0, 0};
    for (size_t at = 0; at + frame <= count; at += frame) {
        for (int c = 0; c < 2; ++c) {
            const uint8_t* p = b + at + static_cast<size_t>(c * width);
            uint32_t u = 0;
            for (int i = 0; i < width; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
            const int shift = 32 - 8 * width;
            const int64_t v = static_cast<int32_t>(u << shift) >> shift;
            if (at > 0) steps += static_cast<double>(std::llabs(v - last[c]));
            level += static_cast<double>(std::llabs(v));
            last[c] = v;
        }
    }
    return level > 0 ? steps / level : 0;
}

}  // namespace

bool guess_other_format(const uint8_t* bytes, size_t count, sample_format& likely) {
    if (fits_words(bytes, count, likely)) return true;
    size_t audible = 0;
    for (size_t i = 0; i < count; ++i) audible += bytes[i] != 0;
    if (audible < count / 4) return false;
    if (roughness(bytes, count, 2) < kSmooth && roughness(bytes, count, 3) > kRough) {
        likely = sample_format::s16_le;
        return true;
    }
    return false;
}

bool take_format_notice(pipe_input& input, char* text, size_t size) {
    if (input.probe_looked_at || input.probe_bytes < kFormatProbeBytes) return false;
    input.probe_looked_at = true;
    sample_format likely;
    if (!guess_other_format(input.probe, input.probe_bytes, likely)) return false;
    std::snprintf(text, size,
                  "Notice: the stream looks like %s, not S24_3LE as read; if it plays as noise, run with --format %s.",
                  format_name(likely), format_name(likely));
    return true;
}
