// The pause before --wait tries a failed run again: 1 s, doubling, at most 30 s.
#include <gtest/gtest.h>

#include <vector>

#include "device/device_wait.h"

namespace {

TEST(RetryPause, DoublesFromOneSecondToThirty) {
    std::vector<int> pauses;
    for (int s = kFirstRetrySeconds; pauses.size() < 8; s = next_retry_seconds(s)) pauses.push_back(s);
    EXPECT_EQ(pauses, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
