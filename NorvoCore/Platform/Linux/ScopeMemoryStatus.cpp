#include "NorvoCore/Platform/MemoryStatus.hpp"

#include <cerrno>
#include <charconv>

namespace norvo {
namespace {

constexpr std::string_view ceilingPrefix = "Memory ceiling of ";
constexpr std::string_view ceilingSuffix = " MB, set by the KestuNorvo fan helper";
constexpr std::string_view lifted = "Memory ceiling lifted by the KestuNorvo fan helper";
constexpr const char* ourScopes = "norvo-ceiling-*.scope";

}  // namespace

ScopeMemoryStatus::ScopeMemoryStatus(UnitManager& units, Cgroups& cgroups)
    : CeilingMemoryStatus(cgroups), units_(units) {}

std::string ScopeMemoryStatus::description(std::optional<int64_t> ceiling) {
    if (!ceiling) return std::string(lifted);
    return std::string(ceilingPrefix) + std::to_string(*ceiling) + std::string(ceilingSuffix);
}

std::optional<int64_t> ScopeMemoryStatus::ceilingIn(std::string_view text) {
    if (!text.starts_with(ceilingPrefix) || !text.ends_with(ceilingSuffix)) return std::nullopt;
    text.remove_prefix(ceilingPrefix.size());
    text.remove_suffix(ceilingSuffix.size());
    int64_t megabytes = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), megabytes);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || megabytes <= 0) return std::nullopt;
    return megabytes;
}

std::string ScopeMemoryStatus::placeName(int32_t pid, uint64_t startTicks) const {
    return leafName(pid, startTicks) + ".scope";
}

ScopeMemoryStatus::Place ScopeMemoryStatus::placeFrom(const UnitManager::Unit& unit) {
    const auto ceiling = unit.memoryMax == UnitManager::infinity ? std::nullopt : ceilingIn(unit.description);
    return Place{unit.name, unit.controlGroup, ceiling, unit.memoryMax};
}

std::optional<ScopeMemoryStatus::Place> ScopeMemoryStatus::placeOf(const std::string& cgroup) {
    const auto name = cgroup.substr(cgroup.rfind('/') + 1);
    if (!name.ends_with(".scope") || !leafOwner(name)) return std::nullopt;
    const auto found = units_.units(name);
    if (!found) return std::nullopt;
    for (const auto& unit : *found)
        if (unit.name == name && unit.controlGroup == cgroup) return placeFrom(unit);
    return std::nullopt;
}

std::vector<ScopeMemoryStatus::Place> ScopeMemoryStatus::places() {
    std::vector<Place> list;
    if (const auto found = units_.units(ourScopes))
        for (const auto& unit : *found)
            if (leafOwner(unit.name) && !unit.controlGroup.empty()) list.push_back(placeFrom(unit));
    return list;
}

// In the slice of the process's own user, which outlives every service.
int ScopeMemoryStatus::make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling,
                            uint64_t limit) {
    const Descriptor pidfd = subject.process->pidfd();
    const int error = units_.startScope({.name = name,
                                         .slice = "user-" + std::to_string(subject.uid) + ".slice",
                                         .description = description(ceiling),
                                         .pid = subject.pid,
                                         .pidfd = pidfd.get(),
                                         .memoryMax = ceiling ? limit : UnitManager::infinity});
    // The name is taken by a scope the process is not in (its children's, say).
    return error == EEXIST ? EBUSY : error;
}

int ScopeMemoryStatus::change(const Place& place, int64_t ceiling, uint64_t limit) {
    return units_.setMemoryMax(place.name, limit, description(ceiling));
}

// Stopping a scope would end its processes: a lift sets no ceiling instead, and the
// scope goes by itself once they have.
int ScopeMemoryStatus::release(const Place& place) {
    return units_.setMemoryMax(place.name, UnitManager::infinity, description(std::nullopt));
}

// A scope of its own without a ceiling takes it from the other.
int ScopeMemoryStatus::setFree(const Place&, const Subject& subject) {
    return make(placeName(subject.pid, subject.startTicks), subject, std::nullopt, UnitManager::infinity);
}

void ScopeMemoryStatus::abandon(const std::string& name) {
    units_.setMemoryMax(name, UnitManager::infinity, description(std::nullopt));
}

}  // namespace norvo
