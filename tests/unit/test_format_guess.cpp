// The look at a raw stream's first bytes: music written as S24_LE, S32_LE or
// S16_LE and read as packed 24-bit is told apart (loud and quiet), while
// packed 24-bit music, noise and silence are never taken for another format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sources/format_guess.h"

namespace {

// Builds the first bytes of a stream in a known sample format and checks what the guess makes of
// them. Generated 24-bit samples are packed little-endian, low byte first, by the encoder for each
// format, cut to the probe size and handed to the guess, which reports whether another format is
// likelier and which. Random bytes and zeros go in directly. The last test puts such bytes into a
// pipe input's probe and follows the one-time notice made from them.
void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Two tones (a chord, as music is), at `gain` of full scale, 24-bit values.
std::vector<int32_t> music(double gain, size_t frames) {
    std::vector<int32_t> v;
    // Values are interleaved, two per frame, so the result holds twice as many values as frames.
    for (size_t k = 0; k < frames; ++k)
        for (int c = 0; c < 2; ++c) {
            const double t = static_cast<double>(k) / 48000.0;
            // The weights 0.6 and 0.4 add up to 1, so with a gain of at most 1 the result stays
            // within the 24-bit range. The channels share the 1230 Hz tone and differ in the
            // other, 440 and 550 Hz.
            const double x = 0.6 * std::sin(2 * M_PI * (440.0 + 110 * c) * t) + 0.4 * std::sin(2 * M_PI * 1230.0 * t);
            v.push_back(static_cast<int32_t>(std::lround(gain * x * 8388607.0)));
        }
    return v;
}

// For the sample -2 the bytes are FE FF FF FF as S24_LE, 00 FE FF FF as S32_LE, FF FF as S16_LE,
// which drops the low eight bits, and FE FF FF packed.
std::vector<uint8_t> written(const std::vector<int32_t>& samples, sample_format format) {
    std::vector<uint8_t> b;
    for (int32_t s : samples) {
        const uint32_t u = static_cast<uint32_t>(s);
        switch (format) {
        case sample_format::s24_le: put(b, static_cast<uint32_t>(s), 4); break;  // sign-extended top byte
        case sample_format::s32_le: put(b, u << 8, 4); break;
        case sample_format::s16_le: put(b, u >> 8, 2); break;
        default: put(b, u, 3); break;
        }
    }
    // Only ever shortens; a stream smaller than the probe keeps its size.
    b.resize(std::min<size_t>(b.size(), kFormatProbeBytes));
    return b;
}

TEST(FormatGuess, MusicInAnotherFormatIsToldAndPacked24BitIsLeftAlone) {
    struct guess_case {
        sample_format written_as;
        bool told;
    };
    const guess_case cases[] = {{sample_format::s24_le, true},
                                {sample_format::s32_le, true},
                                {sample_format::s16_le, true},
                                {sample_format::s24_3le, false}};
    // At 0.01 the peak is about 83886, or 327 once cut to 16 bits, so the upper bytes hold little
    // more than the sign.
    for (double gain : {0.5, 0.01}) {
        for (const guess_case& c : cases) {
            const std::vector<uint8_t> bytes = written(music(gain, 8192), c.written_as);
            sample_format likely = sample_format::s24_3le;
            const bool told = guess_other_format(bytes.data(), bytes.size(), likely);
            const std::string where = std::string(format_name(c.written_as)) + " at gain " + std::to_string(gain);
            EXPECT_EQ(told, c.told) << where;
            if (c.told) {
                EXPECT_EQ(likely, c.written_as) << where;
            }
        }
    }
}

TEST(FormatGuess, NoiseAndSilenceAreNeverTakenForAnotherFormat) {
    // The fixed seed gives the same noise on every run, so the result can't change from run to
    // run.
    std::mt19937 random(7);
    std::vector<uint8_t> noise(kFormatProbeBytes);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    const std::vector<uint8_t> silence(kFormatProbeBytes, 0);
    sample_format likely;
    EXPECT_FALSE(guess_other_format(noise.data(), noise.size(), likely));
    EXPECT_FALSE(guess_other_format(silence.data(), silence.size(), likely));
    EXPECT_FALSE(guess_other_format(noise.data(), 100, likely));  // too little to tell
}

TEST(FormatGuess, TheNoticeComesOnceWhenTheProbeIsFull) {
    pipe_input input{};
    const std::vector<uint8_t> bytes = written(music(0.5, 8192), sample_format::s24_le);
    std::memcpy(input.probe, bytes.data(), bytes.size());
    char text[256];
    // One byte short of a full probe gives no notice and does not use it up, as the next call
    // shows.
    input.probe_bytes = kFormatProbeBytes - 1;
    EXPECT_FALSE(take_format_notice(input, text, sizeof text));
    input.probe_bytes = kFormatProbeBytes;
    ASSERT_TRUE(take_format_notice(input, text, sizeof text));
    EXPECT_EQ(std::string(text),
              "Notice: the stream looks like S24_LE, not S24_3LE as read; if it plays as noise, run with --format S24_LE.");
    // The input remembers that the notice was given, so the same full probe gives none the second
    // time.
    EXPECT_FALSE(take_format_notice(input, text, sizeof text));
}

}  // namespace
