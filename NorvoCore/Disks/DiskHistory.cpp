#include "NorvoCore/Disks/DiskHistory.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <cmath>

namespace norvo {

std::filesystem::path DiskHistory::folder(const std::filesystem::path& store) { return store / "disk-history"; }

std::filesystem::path DiskHistory::freeFile(const std::filesystem::path& store) { return folder(store) / "free.json"; }

std::vector<DiskHistory::FreePoint> DiskHistory::loadFree(const std::filesystem::path& store) {
    return NorvoStore::readJSON<std::vector<FreePoint>>(freeFile(store)).value_or(std::vector<FreePoint>{});
}

std::optional<DiskHistory::FreeChange> DiskHistory::freeChange(const std::string& path, double days, int64_t current,
                                                               Date now, const std::filesystem::path& store) {
    const Date target = now.adding(-days * 86400);
    const std::vector<FreePoint> points = loadFree(store);
    const FreePoint* chosen = nullptr;
    for (const FreePoint& point : points) {
        if (point.path != path || !(now.since(point.date) > freePointSpacing)) continue;
        if (chosen == nullptr ||
            std::fabs(point.date.since(target)) < std::fabs(chosen->date.since(target))) {
            chosen = &point;
        }
    }
    if (chosen == nullptr) return std::nullopt;
    return FreeChange{saturatingSubtract(current, chosen->free), chosen->date};
}

}  // namespace norvo
