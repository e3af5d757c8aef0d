// The tone check the live-writer tests judge a converted tone by: what it
// takes for silence and what it measures. The test tone (1 kHz left, 1 Hz
// right) crosses zero on both channels at once twice a second, so the
// writer's own stream has a frame of exact zeros there, and a converted one
// now and then (a frame within a millionth of a frame of the crossing).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tone_check.h"

namespace {

constexpr int kRate = 48000;

// The paced writer's tone, frame for frame, as the device plays it unconverted.
std::vector<wav_frame> tone(int frames) {
    std::vector<wav_frame> out;
    for (int n = 0; n < frames; ++n) {
        const double phase = 2 * M_PI * static_cast<double>(n % kRate) / kRate;
        const auto sample = [](double x) { return static_cast<uint32_t>(std::lrint(0.5 * x * 8388607.0)) & 0xffffff; };
        out.push_back({sample(std::sin(1000.0 * phase)), sample(std::sin(phase))});
    }
    return out;
}

tone_check check(const std::vector<wav_frame>& f) { return check_tone(f, kRate, 1000.0, 480, 960); }

TEST(ToneCheck, TheTonesOwnZeroCrossingIsNoSilence) {
    const std::vector<wav_frame> f = tone(3 * kRate);
    ASSERT_EQ(f[kRate].left | f[kRate].right | f[kRate / 2].left | f[kRate / 2].right, 0u);
    const tone_check t = check(f);
    EXPECT_EQ(t.blocks_with_silence, 0);
    EXPECT_EQ(t.blocks_over_80db, 0);
    EXPECT_LT(t.worst_block_db, -100.0);
    EXPECT_GT(t.blocks, 140);  // 3 s of 20 ms blocks
}

// What a stream that lost or gained a frame looks like: each is found, in
// one block, and a silence of two frames or more is said as such.
struct hole {
    const char* name;
    long at;        // capture frame
    int zeroed;     // frames set to zero there (0: one frame dropped instead)
    long over_80db;
    long silent;
};

TEST(ToneCheck, AFrameLostOrZeroedIsCaughtAndTwoZeroFramesAreSilence) {
    const hole holes[] = {
        {"one frame dropped", 30012, 0, 1, 0},
        {"one frame zeroed", 30012, 1, 1, 0},  // at the left channel's crest
        {"one frame zeroed next to the crossing", kRate + 1, 1, 0, 1},  // two zeros in a row
        {"two frames zeroed", 30000, 2, 0, 1},
        {"a microframe of silence", 30000, 6, 0, 1},
    };
    for (const hole& h : holes) {
        std::vector<wav_frame> f = tone(2 * kRate);
        if (h.zeroed == 0) f.erase(f.begin() + h.at);
        for (int i = 0; i < h.zeroed; ++i) f[static_cast<size_t>(h.at + i)] = {0, 0};
        const tone_check t = check(f);
        EXPECT_EQ(t.blocks_with_silence, h.silent) << h.name;
        EXPECT_GE(t.blocks_over_80db, h.over_80db) << h.name;
        if (h.silent == 0) {
            EXPECT_GT(t.worst_block_db, -60.0) << h.name;
        }
    }
}

}  // namespace
