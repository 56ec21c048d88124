#include "NorvoCore/Snapshot/SlotSmoother.hpp"

#include <algorithm>

namespace norvo {

int64_t SlotSmoother::add(int64_t slots, double at) {
    readings_.emplace_back(at, slots);
    std::erase_if(readings_, [&](const auto& reading) { return at - reading.first > window; });
    // Until half a window has been seen, there is nothing to smooth against.
    if (at - readings_.front().first < window / 2) return slots;
    std::vector<int64_t> kept;
    kept.reserve(readings_.size());
    for (const auto& reading : readings_) kept.push_back(reading.second);
    std::sort(kept.begin(), kept.end());
    return std::min(kept[(kept.size() - 1) / 2], slots);
}

}  // namespace norvo
