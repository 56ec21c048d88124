/*
 * Turns one disk's SMART values into a level, a steady level and a reason. Each constructor first
 * rejects implausible values, then tests the remaining ones from worst to mildest, so the first
 * match decides. A passing condition, such as a temperature warning or growth since the last
 * reading, can raise the level but leaves the steady level alone. Values that cannot be judged
 * leave both levels absent.
 */
#include "NorvoCore/Disks/DiskVerdict.hpp"

#include <algorithm>
#include <limits>

namespace norvo {
namespace {

// min(2 × threshold, 100), without overflow for a threshold decoded from a damaged file.
int64_t spareLowLimit(int64_t threshold) {
    // From 50 upward the doubled threshold would reach or pass 100, so the cap applies before any
    // multiplication.
    if (threshold >= 50) return 100;
    // Doubling a value below half the minimum would overflow a signed integer, which is undefined
    // behaviour, so the result stops at the minimum.
    if (threshold < std::numeric_limits<int64_t>::min() / 2) return std::numeric_limits<int64_t>::min();
    return 2 * threshold;
}

}  // namespace

DiskVerdict::DiskVerdict(const DriveHealth& ssd)
    : id("ssd:" + (ssd.serial ? *ssd.serial : ssd.name)), name(ssd.name), isSSD(true), complete(true) {
    // A percentage above 100 or an enormous error count marks the whole reading as unusable:
    // levels, reason, counts, spare and wear all stay empty.
    if (ssd.availableSpare > 100 || ssd.spareThreshold > 100 || ssd.mediaErrors >= absurdMediaErrors) return;
    counts = {{Counter::media, ssd.mediaErrors}};
    spare = ssd.availableSpare;
    wear = ssd.percentUsed;

    // The comparison is strict: spare 10 at threshold 10 does not fail here, but it is below the
    // doubled limit of 20 and so becomes watch.
    if (ssd.availableSpare < ssd.spareThreshold || ssd.mediaErrors > 0) {
        level = steady = DiskLevel::fail;
        reason = ssd.mediaErrors > 0 ? DiskReason::media : DiskReason::spare;
        return;
    }
    const bool spareLow = ssd.availableSpare < spareLowLimit(ssd.spareThreshold);
    const bool worn = ssd.percentUsed >= 80;
    const DiskLevel base = worn || spareLow ? DiskLevel::watch : DiskLevel::ok;
    // Bit 1 alone is the temperature warning: it passes, so it spares the steady level.
    constexpr int64_t temperatureBit = 2;
    // With warning value 2 and 85 percent used, level is fail, steady is watch and the reason is
    // wear. With value 3 the extra bit makes both levels fail and the reason critical.
    level = ssd.criticalWarning == 0 ? base : DiskLevel::fail;
    steady = ssd.criticalWarning == 0 || ssd.criticalWarning == temperatureBit ? base : DiskLevel::fail;
    if ((ssd.criticalWarning & ~temperatureBit) != 0) reason = DiskReason::critical;
    else if (spareLow) reason = DiskReason::spare;
    else if (worn) reason = DiskReason::wear;
    else if (ssd.criticalWarning == temperatureBit) reason = DiskReason::critical;
}

DiskVerdict::DiskVerdict(const HDDHealth& hdd) : id("hdd:" + hdd.id), name(hdd.name), isSSD(false) {
    smartFailed = hdd.passed == false;
    if (hdd.reallocated) counts[Counter::reallocated] = *hdd.reallocated;
    if (hdd.pending) counts[Counter::pending] = *hdd.pending;
    if (hdd.uncorrectable) counts[Counter::uncorrectable] = *hdd.uncorrectable;

    const bool absurd =
        std::any_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second >= absurdSectors; });
    // One absurd counter discredits all of them, so they are dropped together. The disk's own
    // failure report still counts; without it the disk stays unjudged.
    if (absurd) {
        counts.clear();
        complete = false;
        if (smartFailed) {
            level = steady = DiskLevel::fail;
            reason = DiskReason::smart;
        }
        return;
    }
    complete = hdd.passed && hdd.reallocated && hdd.pending && hdd.uncorrectable;

    const bool unreadable = hdd.pending.value_or(0) > 0 || hdd.uncorrectable.value_or(0) > 0;
    const bool sectors = hdd.reallocated.value_or(0) > 0;
    // When no branch matches, steady stays absent, and level copies that absence unless failing()
    // or warning() sets it.
    if (smartFailed || unreadable) steady = DiskLevel::fail;
    else if (sectors) steady = DiskLevel::watch;
    else if (!hdd.unknown()) steady = DiskLevel::ok;

    // Growth since the previous reading passes into `level` only.
    if (hdd.failing()) level = DiskLevel::fail;
    else if (hdd.warning()) level = DiskLevel::watch;
    else level = steady;

    if (smartFailed) reason = DiskReason::smart;
    else if (unreadable) reason = DiskReason::unreadable;
    else if (sectors) reason = DiskReason::sectors;
}

std::vector<DiskVerdict> DiskVerdict::all(const std::optional<MonitorExtras>& extras) {
    std::vector<DiskVerdict> verdicts;
    if (!extras) return verdicts;
    if (extras->drives)
        for (const auto& drive : *extras->drives) verdicts.emplace_back(drive);
    if (extras->hdds)
        for (const auto& hdd : *extras->hdds) verdicts.emplace_back(hdd);
    return verdicts;
}

int64_t DiskVerdict::wearStep() const {
    if (!wear) return 0;
    // The steps ascend, so searching from the end finds the highest one reached: wear 95 gives 90.
    for (auto step = wearSteps.rbegin(); step != wearSteps.rend(); ++step)
        if (*wear >= *step) return *step;
    return 0;
}

std::vector<std::pair<std::string, uint64_t>> DiskVerdict::counterPairs() const {
    std::vector<std::pair<std::string, uint64_t>> pairs;
    for (const auto& [counter, value] : counts) pairs.emplace_back(std::string(rawValue(counter)), value);
    return pairs;
}

}  // namespace norvo
