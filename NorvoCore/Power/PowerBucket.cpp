/*
 * Does the arithmetic of power buckets: average watts from energy and time, lookup of a meter by
 * its source, and merging, where absent values stay absent unless the other bucket has them.
 */
#include "NorvoCore/Power/PowerBucket.hpp"

#include <algorithm>

namespace norvo {

std::optional<double> PowerBucket::Meter::averageW() const {
    // Written so that a NaN is refused along with zero and negative time.
    if (!(seconds > 0)) return std::nullopt;
    return wh * 3600 / seconds;
}

std::optional<PowerBucket::Meter>& PowerBucket::meter(PowerMeasure measure) {
    switch (measure) {
        case PowerMeasure::ups: return ups;
        case PowerMeasure::mac: return mac;
        case PowerMeasure::charger: break;
    }
    return charger;
}

const std::optional<PowerBucket::Meter>& PowerBucket::meter(PowerMeasure measure) const {
    // The cast only shares the lookup; the result is const again.
    return const_cast<PowerBucket&>(*this).meter(measure);
}

void PowerBucket::add(const PowerBucket& other) {
    covered += other.covered;
    for (const auto measure : allPowerMeasures) {
        const auto& theirs = other.meter(measure);
        if (!theirs) continue;
        auto& mine = meter(measure);
        if (!mine) mine = Meter{};
        mine->wh += theirs->wh;
        mine->seconds += theirs->seconds;
        mine->maxW = std::max(mine->maxW, theirs->maxW);
    }
    // Battery time stays absent when neither bucket has it, which differs from a recorded zero.
    if (other.onBattery) onBattery = onBattery.value_or(0) + *other.onBattery;
    if (other.upsEstimated == true) upsEstimated = true;
}

std::optional<double> PowerOutage::duration() const {
    if (!end) return std::nullopt;
    return end->since(start);
}

}  // namespace norvo
