// Lookups into the rate tables (their invariants are checked when the program builds).
#include <gtest/gtest.h>

#include "stream/rate_tables.h"

namespace {

// Addresses are compared, so the lookup must hand out the entry inside g_rate_configs and not a
// copy, and the four entries must keep this order.
TEST(RateTables, RateLookupIsExact) {
    EXPECT_EQ(find_rate_config(44100), &g_rate_configs[0]);
    EXPECT_EQ(find_rate_config(48000), &g_rate_configs[1]);
    EXPECT_EQ(find_rate_config(88200), &g_rate_configs[2]);
    EXPECT_EQ(find_rate_config(96000), &g_rate_configs[3]);
    // A near miss is not rounded to its neighbour: 44099 and 44101 find nothing, like zero and a
    // negative rate.
    for (int32_t rate : {0, 44099, 44101, -44100, 192000}) EXPECT_EQ(find_rate_config(rate), nullptr) << rate;
}

TEST(RateTables, FeedbackValueSelectsItsRowOrNone) {
    for (const rate_config& c : g_rate_configs) {
        EXPECT_EQ(pattern_for_feedback(c, c.feedback_min), c.patterns[0]) << c.rate;
        EXPECT_EQ(pattern_for_feedback(c, c.feedback_max), c.patterns[4]) << c.rate;
        // One step outside the range gives no row, where clamping would have given row 0 or row 4.
        EXPECT_EQ(pattern_for_feedback(c, c.feedback_min - 1), nullptr) << c.rate;
        EXPECT_EQ(pattern_for_feedback(c, c.feedback_max + 1), nullptr) << c.rate;
        int sum = 0;
        // A row's counts add up to the feedback value that selects it.
        for (int j = 0; j < kPatternLength; ++j) sum += pattern_for_feedback(c, c.feedback_min + 3)[j];
        EXPECT_EQ(sum, static_cast<int>(c.feedback_min) + 3);
    }
}

TEST(RateTables, TransferSizesPerRate) {
    struct row { int32_t rate, nominal, nominal_bytes, largest_bytes, buffer; };
    // At 48000, 6 frames of 12 bytes make 72, the largest packet holds two frames more (96), and
    // 40 of those need 3840.
    const row rows[] = {{44100, 5, 60, 84, 3360}, {48000, 6, 72, 96, 3840},
                        {88200, 11, 132, 156, 6240}, {96000, 12, 144, 168, 6720}};
    for (const row& r : rows) {
        EXPECT_EQ(nominal_frames(r.rate), r.nominal);
        EXPECT_EQ(nominal_packet_bytes(r.rate), r.nominal_bytes);
        EXPECT_EQ(largest_packet_bytes(r.rate), r.largest_bytes);
        EXPECT_EQ(playback_buffer_bytes(r.rate, 40), r.buffer);
        EXPECT_EQ(playback_buffer_bytes(r.rate, 8), r.buffer / 5);
    }
}

}  // namespace
