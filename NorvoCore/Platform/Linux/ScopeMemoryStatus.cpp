#include "NorvoCore/Platform/MemoryStatus.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <cerrno>
#include <charconv>

namespace norvo {
namespace {

constexpr std::string_view ceilingPrefix = "Memory ceiling of ";
constexpr std::string_view ceilingSuffix = " MB, set by the KestuNorvo fan helper";
constexpr std::string_view lifted = "Memory ceiling lifted by the KestuNorvo fan helper";
constexpr std::string_view setApartPrefix = "norvo-set-apart-";
constexpr std::string_view setApartDescription =
    "A process that took the pid of one being given a memory ceiling, set apart by the KestuNorvo fan helper";
constexpr const char* ourScopes = "norvo-ceiling-*.scope";
constexpr const char* systemSlice = "system.slice";

std::string userSlice(uint32_t uid) { return "user-" + std::to_string(uid) + ".slice"; }

std::string userSliceCgroup(uint32_t uid) { return "/user.slice/" + userSlice(uid); }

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

// The scope stays in the user's slice, whose limits keep applying; only the units
// between the process and the slice are left, and none of them may have a limit.
int ScopeMemoryStatus::mayLeave(const Subject& subject) {
    const auto slice = userSliceCgroup(subject.uid);
    if (subject.cgroup != slice && !subject.cgroup.starts_with(slice + "/"))
        return refuse(EPERM, "the process is in " + subject.cgroup + ", not in its user's slice " + userSlice(subject.uid));
    return limitedBetween(subject.cgroup, slice);
}

// Our scopes sit right in a user's slice.
bool ScopeMemoryStatus::ours(const std::string& cgroup) const {
    const auto slash = cgroup.rfind('/');
    const auto name = cgroup.substr(slash + 1);
    return name.ends_with(".scope") && leafOwner(name) && cgroup.starts_with("/user.slice/user-") &&
           cgroup.find('/', std::string_view("/user.slice/").size()) == slash;
}

std::expected<std::vector<std::string>, MemoryStatusKernel::Answer> ScopeMemoryStatus::origin(const Subject& subject) {
    if (const auto place = placeOf(subject.cgroup)) return units_.partOf(place->name);
    auto unit = units_.unitAt(subject.cgroup);
    if (!unit) return std::unexpected(unit.error());
    // A process right in its user's slice: the scope is in there too.
    if (*unit == userSlice(subject.uid)) return std::vector<std::string>{};
    return std::vector<std::string>{std::move(*unit)};
}

// In the slice of the process's own user, which outlives every service, and part of the
// unit the process was in, which it would otherwise outlive.
int ScopeMemoryStatus::make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling,
                            uint64_t limit) {
    auto partOf = origin(subject);
    if (!partOf) return answered(partOf.error());
    const Descriptor pidfd = subject.process->pidfd();
    const auto answer = units_.startScope({.name = name,
                                           .slice = userSlice(subject.uid),
                                           .description = description(ceiling),
                                           .pid = subject.pid,
                                           .pidfd = pidfd.get(),
                                           .memoryMax = ceiling ? limit : UnitManager::infinity,
                                           .partOf = std::move(*partOf)});
    // The name is taken by a scope the process is not in (its children's, say).
    if (answer.error == EEXIST) return EBUSY;
    return answered(answer);
}

int ScopeMemoryStatus::change(const Place& place, int64_t ceiling, uint64_t limit) {
    return answered(units_.setMemoryMax(place.name, limit, description(ceiling)));
}

// Stopping a scope would end its processes: a lift sets no ceiling instead, and the
// scope goes by itself once they have.
int ScopeMemoryStatus::release(const Place& place) {
    return answered(units_.setMemoryMax(place.name, UnitManager::infinity, description(std::nullopt)));
}

// A scope of its own without a ceiling, part of what the other is part of, takes it from
// the other.
int ScopeMemoryStatus::setFree(const Place&, const Subject& subject) {
    const auto name = placeName(subject.pid, subject.startTicks);
    if (const int error = make(name, subject, std::nullopt, UnitManager::infinity)) return error;
    return settled(subject, name);
}

// A manager that takes the process by its pid (systemd before 253 takes no pidfd) moves
// whatever has the pid by then: that goes to a scope of its own in the system's slice,
// part of nothing, so that nothing of the caller's (its slice, its session) reaches it.
std::string ScopeMemoryStatus::abandon(const std::string& name) {
    units_.setMemoryMax(name, UnitManager::infinity, description(std::nullopt));
    const auto found = units_.units(name);
    if (!found) return "whatever took the pid stays in it: the service manager cannot be asked what that is";
    std::string told;
    for (const auto& unit : *found)
        if (unit.name == name && !unit.controlGroup.empty())
            for (const int32_t pid : processesIn(unit.controlGroup)) told += (told.empty() ? "" : "; ") + setApart(pid);
    return told.empty() ? "nothing took the pid into it" : told;
}

std::string ScopeMemoryStatus::setApart(int32_t pid) {
    const auto held = hold(pid);
    const auto who = "pid " + std::to_string(pid);
    if (!held) return who + ", which took the pid, has ended";
    const auto& seen = held->subject;
    const auto name = std::string(setApartPrefix) + std::to_string(pid) + "-" + std::to_string(seen.startTicks) + ".scope";
    const Descriptor pidfd = held->process->pidfd();
    const auto answer = units_.startScope({.name = name,
                                           .slice = systemSlice,
                                           .description = std::string(setApartDescription),
                                           .pid = pid,
                                           .pidfd = pidfd.get(),
                                           .memoryMax = UnitManager::infinity,
                                           .partOf = {}});
    const auto whose = who + " (uid " + std::to_string(seen.uid) + "), which took the pid,";
    if (answer.error != 0)
        return whose + " stays there, unlimited: it could not be set apart (" +
               (answer.reason.empty() ? systemErrorText(answer.error) : answer.reason) + ")";
    return whose + " is set apart in " + std::string(systemSlice) + "/" + name + ", part of nothing";
}

}  // namespace norvo
