/*
 * Lists the fans by asking the controller for a count, then for each index below it.
 */
#include "NorvoCore/Fans/FanInfo.hpp"

#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"

#include <cmath>

namespace norvo {

std::vector<FanInfo> FanInfo::read(const SMC& smc) {
    std::vector<FanInfo> fans;
    const double count = smc.number("FNum").value_or(0);
    // A NaN, infinite or negative count gives an empty list.
    if (!std::isfinite(count) || count < 0) return fans;
    const int64_t whole = truncateToInt64(count);
    for (int64_t index = 0; index < whole; ++index)
        if (auto fan = smc.fan(index)) fans.push_back(*fan);
    return fans;
}

}  // namespace norvo
