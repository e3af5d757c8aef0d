// Every sample format a writer may use, converted to the device's 24 bits:
// a counter stream of 24-bit values written in each format comes out
// exactly, in both layouts and in place (the writer's bytes at the end of
// the space the frames fill); and what cannot be exact (more than 24 bits,
// floats off the grid or beyond full scale) is truncated, rounded, clipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stream/sample_format.h"

namespace {

// Frame k's two samples: distinct, both signs, reaching both ends of the range.
int32_t sample_of(int k, int channel) {
    static const int32_t kEdges[] = {-8388608, 8388607, 0, -1, 1};
    if (k < 5 && channel == 0) return kEdges[k];
    const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(k) * 2654435761u + channel * 40503u) >> 8);
    return v - (1 << 23);
}

void put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 24-bit value (or, for 16-bit, its top 16 bits) written as the format carries it.
void put_sample(std::vector<uint8_t>& out, sample_format format, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    switch (format) {
    case sample_format::s24_3le: put(out, u, 3); break;
    case sample_format::s24_le: put(out, u & 0xffffff, 4); break;  // MPD and Snapcast leave the top byte zero
    case sample_format::s16_le: put(out, u >> 8, 2); break;
    case sample_format::s32_le: put(out, u << 8, 4); break;
    case sample_format::float_le: {
        const float f = static_cast<float>(v) / 8388608.0f;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put(out, bits, 4);
        break;
    }
    }
}

int32_t expected_of(sample_format format, int32_t v) {
    return format == sample_format::s16_le ? (v >> 8) * 256 : v;  // 16 bits keep only the top 16 of 24
}

int32_t sample_at(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
}

constexpr sample_format kAll[] = {sample_format::s24_3le, sample_format::s24_le, sample_format::s16_le,
                                  sample_format::s32_le, sample_format::float_le};

TEST(SampleFormat, EveryFormatIsConvertedExactlyInBothLayoutsInPlace) {
    constexpr int kFrames = 300;
    for (sample_format format : kAll) {
        std::vector<uint8_t> written;
        for (int k = 0; k < kFrames; ++k)
            for (int c = 0; c < 2; ++c) put_sample(written, format, sample_of(k, c));
        ASSERT_EQ(written.size(), static_cast<size_t>(kFrames * format_frame_bytes(format))) << format_name(format);
        for (int out_bytes : {12, 6}) {
            // The writer's bytes at the end of the space, as the pipe reader lays them.
            std::vector<uint8_t> space(static_cast<size_t>(kFrames) * 12, 0xee);
            uint8_t* src = space.data() + space.size() - written.size();
            std::memcpy(src, written.data(), written.size());
            if (out_bytes == 12)
                convert_to_device_frames(format, src, space.data(), kFrames);
            else
                convert_to_pipe_frames(format, src, space.data(), kFrames);
            for (int k = 0; k < kFrames; ++k) {
                const uint8_t* frame = space.data() + k * out_bytes;
                ASSERT_EQ(sample_at(frame), expected_of(format, sample_of(k, 0))) << format_name(format) << " frame " << k;
                ASSERT_EQ(sample_at(frame + 3), expected_of(format, sample_of(k, 1))) << format_name(format) << " frame " << k;
                for (int b = 6; b < out_bytes; ++b) ASSERT_EQ(frame[b], 0) << format_name(format) << " frame " << k;
            }
        }
    }
}

TEST(SampleFormat, WhatCannotBeExactIsTruncatedRoundedOrClipped) {
    struct lossy_case {
        const char* name;
        sample_format format;
        std::vector<uint8_t> bytes;  // one frame
        int32_t left, right;
    };
    auto f32 = [](float a, float b) {
        std::vector<uint8_t> out;
        for (float f : {a, b}) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put(out, bits, 4);
        }
        return out;
    };
    const lossy_case cases[] = {
        {"32-bit: the low byte dropped", sample_format::s32_le, {0xff, 0x01, 0x02, 0x03, 0x80, 0x00, 0x00, 0x80}, 0x030201,
         -8388608},
        {"S24_LE: the top byte ignored", sample_format::s24_le, {0x01, 0x02, 0x83, 0x7f, 0x01, 0x02, 0x03, 0xff}, -8191487,
         0x030201},
        {"float: beyond full scale clipped", sample_format::float_le,
         f32(1.0f, -2.0f), 8388607, -8388608},
        {"float: off the grid rounded to nearest", sample_format::float_le,
         f32(100.4f / 8388608.0f, -100.6f / 8388608.0f), 100, -101},
        {"float: NaN and infinity", sample_format::float_le, f32(std::nanf(""), INFINITY), 0, 8388607},
    };
    for (const lossy_case& c : cases) {
        uint8_t out[12];
        convert_to_device_frames(c.format, c.bytes.data(), out, 1);
        EXPECT_EQ(sample_at(out), c.left) << c.name;
        EXPECT_EQ(sample_at(out + 3), c.right) << c.name;
    }
}

TEST(SampleFormat, NamesAreAlsasInAnyCase) {
    sample_format f = sample_format::s24_3le;
    ASSERT_TRUE(parse_sample_format("s16_le", f));
    EXPECT_EQ(f, sample_format::s16_le);
    ASSERT_TRUE(parse_sample_format("Float_LE", f));
    EXPECT_EQ(f, sample_format::float_le);
    for (const char* wrong : {"S24", "S24_3LE ", "", "S16_BE", "S24_3LEX"}) EXPECT_FALSE(parse_sample_format(wrong, f)) << wrong;
    for (sample_format format : kAll) {
        ASSERT_TRUE(parse_sample_format(format_name(format), f));
        EXPECT_EQ(f, format);
    }
}

}  // namespace
