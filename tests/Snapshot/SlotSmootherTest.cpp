/*
 * Feeds slot counts with explicit times to fresh smoothers: until the oldest kept reading is 30
 * seconds old the given count comes back, afterwards the smaller of it and the window's median.
 */
#include "NorvoCore/Snapshot/SlotSmoother.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(SlotSmoother, PassesItsOwnSlotsDuringTheWarmUp) {
    SlotSmoother smoother;
    EXPECT_EQ(smoother.add(4, 100), 4);
    // Every 5 seconds: the oldest kept reading is under 30 seconds old until t = 130.
    const int64_t slots[] = {1, 6, 2, 8, 3};
    // The last call is at 125, 25 seconds after the first, so even the jump from 2 to 8 passes.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(smoother.add(slots[i], 105 + 5.0 * i), slots[i]) << i;
}

TEST(SlotSmoother, MedianOfTheWindowHoldsARiseBack) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, int64_t>> before;  // earlier calls
        std::pair<double, int64_t> call;
        int64_t expected;
    };
    // At 60 the reading from second 0 still counts, and 1, 1, 4, 4 gives 1; at 61 it is gone, and
    // 1, 4, 4 gives 4.
    const Case cases[] = {
        {"a drop passes at once", {{0, 3}, {10, 3}, {20, 3}}, {30, 1}, 1},
        {"a rise waits for the median", {{0, 1}, {10, 1}, {20, 1}}, {30, 4}, 1},
        {"even count takes the lower middle", {{0, 1}, {10, 2}, {20, 5}}, {30, 6}, 2},
        {"a rise that has held passes", {{0, 1}, {10, 4}, {20, 4}}, {30, 4}, 4},
        {"a reading exactly 60 seconds old counts", {{0, 1}, {1, 1}, {50, 4}}, {60, 4}, 1},
        {"a reading older than 60 seconds goes", {{0, 1}, {1, 1}, {30, 4}}, {61, 4}, 4},
        {"just under 30 seconds of readings", {{0.5, 1}, {10, 1}, {20, 1}}, {30.4, 4}, 4},
        {"a gap of 61 seconds restarts the warm-up", {{0, 1}, {10, 1}, {20, 1}}, {81, 5}, 5},
    };
    for (const auto& c : cases) {
        SlotSmoother smoother;
        for (const auto& [at, slots] : c.before) smoother.add(slots, at);
        EXPECT_EQ(smoother.add(c.call.second, c.call.first), c.expected) << c.name;
    }
}

TEST(SlotSmoother, WindowIsOneMinute) { EXPECT_EQ(SlotSmoother::window, 60.0); }

}  // namespace
}  // namespace norvo
