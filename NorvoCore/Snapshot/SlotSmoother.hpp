// A steadier job count for admission: a drop passes at once, a rise only once it has
// held for more than half of the last minute's samples.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace norvo {

class SlotSmoother {
public:
    static constexpr double window = 60.0;  // seconds

    // `at` is seconds on one monotonic clock, never decreasing from call to call.
    // Returns the smoothed count, never above `slots`.
    int64_t add(int64_t slots, double at);

private:
    std::vector<std::pair<double, int64_t>> readings_;  // (at, slots), oldest first
};

}  // namespace norvo
