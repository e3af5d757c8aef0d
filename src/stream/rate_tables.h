// The four supported rates: what the device is told for each, the feedback
// values it may report, the packet patterns those values stand for, and the
// five latency profiles. Constant data, checked when the program is built.
#pragma once

#include "stream/stream_types.h"

// Each row spreads one feedback value, the frames due in eight microframes (1 ms), over eight
// packets: 5+5+5+6+5+5+5+6 = 42. Row r stands for the rate's lowest value plus r, so rows must
// stay in ascending order. The larger counts are spread out, so the packets stay close to an even
// flow.
inline constexpr int32_t patterns_44khz[kPatternRows][kPatternLength] = {
    {5, 5, 5, 6, 5, 5, 5, 6},  // 42
    {5, 5, 6, 5, 5, 6, 5, 6},  // 43
    {5, 6, 5, 6, 5, 6, 5, 6},  // 44
    {6, 5, 6, 6, 5, 6, 5, 6},  // 45
    {6, 6, 6, 5, 6, 6, 6, 5},  // 46
};

inline constexpr int32_t patterns_48khz[kPatternRows][kPatternLength] = {
    {5, 6, 6, 6, 5, 6, 6, 6},  // 46
    {5, 6, 6, 6, 6, 6, 6, 6},  // 47
    {6, 6, 6, 6, 6, 6, 6, 6},  // 48
    {7, 6, 6, 6, 6, 6, 6, 6},  // 49
    {7, 6, 6, 6, 7, 6, 6, 6},  // 50
};

// The middle row gives 88 frames a millisecond, while 88200 Hz needs 88.2 on average; the device
// makes up the difference by asking for 89 now and then.
inline constexpr int32_t patterns_88khz[kPatternRows][kPatternLength] = {
    {10, 11, 11, 11, 10, 11, 11, 11},  // 86
    {10, 11, 11, 11, 11, 11, 11, 11},  // 87
    {11, 11, 11, 11, 11, 11, 11, 11},  // 88
    {12, 11, 11, 11, 11, 11, 11, 11},  // 89
    {12, 11, 11, 11, 12, 11, 11, 11},  // 90
};

inline constexpr int32_t patterns_96khz[kPatternRows][kPatternLength] = {
    {11, 12, 12, 12, 11, 12, 12, 12},  // 94
    {11, 12, 12, 12, 12, 12, 12, 12},  // 95
    {12, 12, 12, 12, 12, 12, 12, 12},  // 96
    {13, 12, 12, 12, 12, 12, 12, 12},  // 97
    {13, 12, 12, 12, 13, 12, 12, 12},  // 98
};

inline constexpr int kRateCount = 4;

// The rate bytes are the rate, lowest byte first: 44100 is 0xAC44, hence 44, ac, 00. The two
// numbers after the pattern table are the lowest and highest feedback values it covers. Profiles
// run from Lowest to Highest, the order in which choose_playback_layout numbers its rows.
inline constexpr rate_config g_rate_configs[kRateCount] = {
    {44100, {0x44, 0xac, 0x00}, 0x1000, patterns_44khz, 42, 46,
     {{"Lowest", 1, 49, 2.0}, {"Low", 1, 64, 2.0}, {"Normal", 2, 128, 2.0},
      {"High", 5, 256, 5.0}, {"Highest", 5, 512, 5.0}}},
    {48000, {0x80, 0xbb, 0x00}, 0x1002, patterns_48khz, 46, 50,
     {{"Lowest", 1, 48, 1.0}, {"Low", 1, 64, 2.0}, {"Normal", 2, 128, 2.0},
      {"High", 5, 256, 5.0}, {"Highest", 5, 512, 5.0}}},
    {88200, {0x88, 0x58, 0x01}, 0x1008, patterns_88khz, 86, 90,
     {{"Lowest", 1, 98, 1.0}, {"Low", 1, 128, 2.0}, {"Normal", 2, 256, 2.0},
      {"High", 5, 512, 5.0}, {"Highest", 5, 1024, 5.0}}},
    {96000, {0x00, 0x77, 0x01}, 0x100a, patterns_96khz, 94, 98,
     {{"Lowest", 1, 96, 1.0}, {"Low", 1, 128, 2.0}, {"Normal", 2, 256, 2.0},
      {"High", 5, 512, 5.0}, {"Highest", 5, 1024, 5.0}}},
};

// Transfer sizes that follow from a rate (frames per 125 us microframe).
constexpr int32_t nominal_frames(int32_t rate) { return rate / kMicroframesPerSecond; }
constexpr int32_t nominal_packet_bytes(int32_t rate) { return nominal_frames(rate) * kDeviceFrameBytes; }
// The division in nominal_frames rounds down, so 44100 gives 5 and this gives 7. The tables go no
// higher than nominal + 1, which leaves one frame of room to spare.
constexpr int32_t largest_frames(int32_t rate) { return nominal_frames(rate) + 2; }
constexpr int32_t largest_packet_bytes(int32_t rate) { return largest_frames(rate) * kDeviceFrameBytes; }
// Room for a transfer whose packets are all of the largest size: at 96000 with 40 packets, 14 x 12
// x 40 = 6720 bytes.
constexpr int32_t playback_buffer_bytes(int32_t rate, int32_t packets) { return largest_packet_bytes(rate) * packets; }

// The row for a requested rate, by exact match in table order; nullptr if none.
constexpr const rate_config* find_rate_config(int32_t rate) {
    // The loop runs by reference, so the pointer returned is into the constant table itself and
    // stays valid for the whole run.
    for (const rate_config& row : g_rate_configs)
        if (row.rate == rate) return &row;
    return nullptr;
}

// The eight packet sizes a feedback value stands for; nullptr outside the rate's range.
constexpr const int32_t* pattern_for_feedback(const rate_config& config, uint32_t value) {
    // The lower bound also keeps the unsigned subtraction below from wrapping round to a huge
    // index.
    if (value < config.feedback_min || value > config.feedback_max) return nullptr;
    // At 44100 a value of 45 picks row 45 - 42 = 3, whose counts sum to 45.
    return config.patterns[value - config.feedback_min];
}

namespace rate_table_checks {

constexpr bool rows_sum_to_their_feedback_value(const rate_config& c) {
    for (int r = 0; r < kPatternRows; ++r) {
        int32_t sum = 0;
        for (int j = 0; j < kPatternLength; ++j) sum += c.patterns[r][j];
        if (sum != static_cast<int32_t>(c.feedback_min) + r) return false;
    }
    return true;
}

constexpr bool counts_fit_the_packet_room(const rate_config& c) {
    for (int r = 0; r < kPatternRows; ++r)
        for (int j = 0; j < kPatternLength; ++j) {
            const int32_t v = c.patterns[r][j];
            if (v < nominal_frames(c.rate) - 1 || v > nominal_frames(c.rate) + 1) return false;
            // Follows from the line above while largest_frames is nominal + 2; it ties the tables
            // to the buffer size should that formula change.
            if (v > largest_frames(c.rate)) return false;
        }
    return true;
}

constexpr bool feedback_range_centred(const rate_config& c) {
    const uint32_t per_ms = static_cast<uint32_t>(c.rate / 1000);
    // A spread of 4 gives five values, one for each row, so pattern_for_feedback cannot index past
    // the table. For 44100, 44 is the middle of 42 to 46.
    return c.feedback_max == c.feedback_min + 4 && c.feedback_min + 2 == per_ms;
}

constexpr bool rate_bytes_match(const rate_config& c) {
    return c.rate_bytes[0] == (c.rate & 0xff) && c.rate_bytes[1] == ((c.rate >> 8) & 0xff) &&
           c.rate_bytes[2] == ((c.rate >> 16) & 0xff);
}

constexpr bool profiles_fit_the_feedback_buffer(const rate_config& c) {
    for (const latency_profile& p : c.profiles) {
        if (p.feedback_packets != 1 && p.feedback_packets != 2 && p.feedback_packets != 5) return false;
        if (p.feedback_packets * kFeedbackPacketBytes > kFeedbackBufferBytes) return false;
    }
    return true;
}

// Takes the check as a function pointer; since both are constexpr, a bad row stops the build.
constexpr bool all_rows(bool (*check)(const rate_config&)) {
    for (const rate_config& c : g_rate_configs)
        if (!check(c)) return false;
    return true;
}

static_assert(all_rows(rows_sum_to_their_feedback_value), "a pattern row does not sum to its feedback value");
static_assert(all_rows(counts_fit_the_packet_room), "a pattern count lies outside nominal +/- 1 frames");
static_assert(all_rows(feedback_range_centred), "a feedback range is not the five values around the nominal rate");
static_assert(all_rows(rate_bytes_match), "rate_bytes does not encode rate");
static_assert(all_rows(profiles_fit_the_feedback_buffer), "a profile asks for more feedback packets than the buffer holds");
static_assert(g_rate_configs[0].rate == 44100 && g_rate_configs[1].rate == 48000 &&
              g_rate_configs[2].rate == 88200 && g_rate_configs[3].rate == 96000,
              "rates out of table order");

}  // namespace rate_table_checks
