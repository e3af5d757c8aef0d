// The node's account of the graph's lateness: for takes of 240 frames (one
// transfer at 48 kHz), the headroom each take leaves and whether the run of
// shorts is said then. Every run of shorts must be said, also once the
// headroom cannot grow any more, and never more than once a second there.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sources/graph_shorts.h"

namespace {

constexpr uint32_t kWanted = 240;
constexpr uint32_t kStep = 48;      // 1 ms at 48 kHz
constexpr uint32_t kLargest = 960;  // 20 ms
constexpr uint32_t kEnd = UINT32_MAX;  // in place of a take: the stream stopped (end_short_run)

struct take {
    uint32_t got;       // kEnd: no take, the run ends with the stream
    int64_t at_ms;
    uint32_t headroom;  // expected after it
    bool said;          // expected: the run is said at this take
};

struct shorts_case {
    const char* name;
    uint32_t headroom;  // to start with
    std::vector<take> takes;
    uint64_t short_frames;  // expected at the end
};

void PrintTo(const shorts_case& c, std::ostream* os) { *os << c.name; }

class GraphShorts : public testing::TestWithParam<shorts_case> {};

TEST_P(GraphShorts, EveryRunOfShortsGrowsTheHeadroomAndIsSaid) {
    const shorts_case& c = GetParam();
    graph_shorts shorts;
    uint32_t headroom = c.headroom;
    for (size_t i = 0; i < c.takes.size(); ++i) {
        const take& t = c.takes[i];
        SCOPED_TRACE("take " + std::to_string(i));
        if (t.got == kEnd) {
            end_short_run(shorts);
            continue;
        }
        const short_step step = note_take(shorts, kWanted, t.got, headroom, kStep, kLargest, t.at_ms * 1000000 + 1);
        headroom = step.headroom;
        EXPECT_EQ(step.headroom, t.headroom);
        EXPECT_EQ(step.say, t.said);
    }
    EXPECT_EQ(shorts.short_frames, c.short_frames);
}

const shorts_case kCases[] = {
    // Whole takes change nothing; a run's first short is said and grows the
    // headroom by what it lacked, rounded up to a step; the rest of the run
    // grows it to the run's whole lack, unsaid; the next run is said again.
    {"runs_grow_and_are_said",
     0,
     {{240, 0, 0, false},
      {224, 5, 48, true},
      {0, 10, 288, false},
      {240, 15, 288, false},
      {200, 20, 336, true},
      {240, 25, 336, false}},
     16 + 240 + 40},
    // The headroom stops at its largest; a run there is said all the same.
    {"a_run_that_reaches_the_largest_is_said",
     900,
     {{200, 0, 948, true}, {0, 5, 960, false}, {240, 10, 960, false}, {239, 15, 960, true}},
     40 + 240 + 1},
    // At the largest, runs are said once a second at most: a run within the
    // second is not, unless it lasts past it; the next after it is.
    {"at_the_largest_once_a_second",
     960,
     {{0, 0, 960, true},
      {240, 5, 960, false},
      {100, 500, 960, false},
      {240, 505, 960, false},
      {100, 900, 960, false},
      {100, 1000, 960, true},
      {240, 1005, 960, false},
      {100, 1600, 960, false},
      {240, 1605, 960, false},
      {100, 2100, 960, true}},
     240 + 140 * 5},
    // The stream stopped in a run (the device follows another rate): the
    // next short starts a run of its own, said and grown anew.
    {"a_run_ends_with_the_stream",
     0,
     {{0, 0, 240, true}, {kEnd, 0, 0, false}, {224, 100, 288, true}},
     240 + 16},
};

INSTANTIATE_TEST_SUITE_P(Takes, GraphShorts, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<shorts_case>& info) { return std::string(info.param.name); });

}  // namespace
