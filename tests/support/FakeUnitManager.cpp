/*
 * Keeps a table of units beside a cgroup tree and lets the tree decide what is alive: a transient
 * unit lasts while processes remain in its cgroup or a running unit refers to it. Nothing watches
 * for processes ending, so the queries and changes first call `collect` to bring the table up to
 * date. Starting a scope builds its slice's folders, sets limits and moves the process in;
 * stopping ends processes and lets `collect` clear up.
 */
#include "tests/support/FakeUnitManager.hpp"

#include <algorithm>
#include <cerrno>
#include <fnmatch.h>

namespace norvo::testing {
namespace {

std::string memoryMaxText(uint64_t bytes) {
    return bytes == UnitManager::infinity ? std::string("max") : std::to_string(bytes);
}

// "/a/b" gives "/a", and "/a" gives "/", which is its own parent.
std::string parentCgroup(const std::string& cgroup) {
    const auto slash = cgroup.rfind('/');
    return slash == 0 ? "/" : cgroup.substr(0, slash);
}

UnitManager::Answer noSuchUnit(const std::string& name) {
    return {ENOENT, "org.freedesktop.systemd1.NoSuchUnit: Unit " + name + " not found."};
}

}  // namespace

std::string FakeUnitManager::sliceCgroup(const std::string& slice) {
    // "a-b-c.slice" lives in "a.slice/a-b.slice/a-b-c.slice".
    const std::string stem = slice.substr(0, slice.size() - std::string(".slice").size());
    std::string path;
    // For "user-1000.slice" the first pass finds the dash at 4 and adds "/user.slice"; the second
    // finds none, so the whole stem adds "/user-1000.slice" and the loop ends.
    for (std::size_t dash = 0; dash != std::string::npos;) {
        dash = stem.find('-', dash + 1);
        path += "/" + stem.substr(0, dash) + ".slice";
    }
    return path;
}

// Works in two steps: emptied transient units first lose their cgroup, then those that no running
// unit refers to are erased. Units brought in by `load` are not transient and stay, even with no
// process.
void FakeUnitManager::collect() {
    for (auto& [name, known] : units_) {
        auto& group = known.unit.controlGroup;
        if (!known.transient || group.empty() || !cgroups_.processesIn(group).empty()) continue;
        cgroups_.removeFolder(group);
        group.clear();
    }
    // A unit that a running one is part of stays loaded.
    std::set<std::string> referenced;
    // Gathered after the cgroups are dropped, so a unit that has just emptied no longer holds
    // others: two empty scopes, one part of the other, go in the same call.
    for (const auto& [name, known] : units_)
        if (!known.unit.controlGroup.empty()) referenced.insert(known.partOf.begin(), known.partOf.end());
    std::erase_if(units_, [&](const auto& entry) {
        const auto& known = entry.second;
        return known.transient && known.unit.controlGroup.empty() && !referenced.count(entry.first);
    });
}

FakeUnitManager::Answer FakeUnitManager::startScope(const Scope& scope) {
    if (!reachable) return {ECONNREFUSED, ""};
    // Frees the name of a scope whose process has ended, so it can be used again. The refusals
    // that follow come before any folder is made.
    collect();
    if (units_.count(scope.name))
        return {EEXIST, "org.freedesktop.systemd1.UnitExists: Unit " + scope.name + " already exists."};
    if (scope.memoryMax == 0) return {EINVAL, ""};
    if (masked.count(scope.slice))
        return {ERFKILL, "org.freedesktop.systemd1.UnitMasked: Unit " + scope.slice + " is masked."};
    for (const auto& whole : scope.partOf)
        if (whole.ends_with(".scope") && !units_.count(whole)) return noSuchUnit(whole);
    const auto slice = sliceCgroup(scope.slice);
    cgroups_.makeFolders(slice);
    // The memory controller handed down from the top to the scope.
    cgroups_.write("/", "cgroup.subtree_control", "+memory");
    // Goes from the top down, because a cgroup can only hand on a controller it was given itself.
    // For "/user.slice/user-1000.slice" it writes to "/user.slice", then to the full path once no
    // further slash is found.
    for (std::size_t slash = slice.find('/', 1);; slash = slice.find('/', slash + 1)) {
        cgroups_.write(slice.substr(0, slash), "cgroup.subtree_control", "+memory");
        if (slash == std::string::npos) break;
    }
    const auto group = slice + "/" + scope.name;
    if (const int error = cgroups_.makeFolder(group)) return {error, ""};
    cgroups_.write(group, "memory.max", memoryMaxText(scope.memoryMax));
    // A finite ceiling also forbids swap, so memory beyond it cannot move there; an infinite one
    // lifts both limits.
    cgroups_.write(group, "memory.swap.max", scope.memoryMax == infinity ? "max" : "0");
    // The process enters last, when the limits already stand. If the move fails, the folder is
    // removed and neither `started` nor the table gains an entry.
    if (const int error = cgroups_.write(group, "cgroup.procs", std::to_string(scope.pid))) {
        cgroups_.removeFolder(group);
        return {error, ""};
    }
    started.push_back({scope, version_ >= 253 && scope.pidfd >= 0});
    units_[scope.name] = Known{Unit{scope.name, group, scope.description, scope.memoryMax}, scope.partOf, true};
    collect();  // a scope the process left goes
    return {};
}

FakeUnitManager::Answer FakeUnitManager::setMemoryMax(const std::string& name, uint64_t bytes,
                                                      const std::string& description) {
    if (!reachable) return {ECONNREFUSED, ""};
    collect();
    const auto found = units_.find(name);
    if (found == units_.end()) return noSuchUnit(name);
    if (bytes == 0) return {EINVAL, ""};
    auto& unit = found->second.unit;
    // A unit kept loaded only by reference has no cgroup to write to, yet its recorded ceiling and
    // description still change.
    if (!unit.controlGroup.empty()) {
        cgroups_.write(unit.controlGroup, "memory.max", memoryMaxText(bytes));
        cgroups_.write(unit.controlGroup, "memory.swap.max", bytes == infinity ? "max" : "0");
    }
    unit.memoryMax = bytes;
    unit.description = description;
    changes.push_back(name + " " + memoryMaxText(bytes));
    return {};
}

std::optional<std::vector<UnitManager::Unit>> FakeUnitManager::units(const std::string& pattern) {
    if (!reachable) return std::nullopt;
    collect();
    std::vector<Unit> list;
    for (const auto& [name, known] : units_)
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) list.push_back(known.unit);
    return list;
}

std::expected<std::string, UnitManager::Answer> FakeUnitManager::unitAt(const std::string& cgroup) {
    if (!reachable) return std::unexpected(Answer{ECONNREFUSED, ""});
    collect();
    // Climbs one level at a time, so the nearest unit wins. Expects an absolute path, since the
    // climb stops at "/".
    for (auto at = cgroup;; at = parentCgroup(at)) {
        for (const auto& [name, known] : units_)
            if (known.unit.controlGroup == at) return name;
        const auto last = at.substr(at.rfind('/') + 1);
        // A slice needs no entry in the table, but must sit where its name puts it:
        // "/a.slice/b.slice" is passed over, because "b.slice" belongs at "/b.slice".
        if (last.ends_with(".slice") && sliceCgroup(last) == at) return last;
        if (at == "/") return "-.slice";
    }
}

std::expected<std::vector<std::string>, UnitManager::Answer> FakeUnitManager::partOf(const std::string& name) {
    if (!reachable) return std::unexpected(Answer{ECONNREFUSED, ""});
    collect();
    const auto found = units_.find(name);
    if (found == units_.end()) return std::unexpected(noSuchUnit(name));
    return found->second.partOf;
}

void FakeUnitManager::load(const std::string& name, const std::string& cgroup) {
    cgroups_.makeFolders(cgroup);
    units_[name] = Known{Unit{name, cgroup, "", infinity}, {}, false};
}

void FakeUnitManager::stop(const std::string& name) {
    collect();
    std::vector<std::string> stopping{name};
    std::set<std::string> stopped;
    while (!stopping.empty()) {
        const auto unit = stopping.back();
        stopping.pop_back();
        // Units may be reached by several routes or refer to each other in a circle; each is
        // handled once, so the loop ends.
        if (!stopped.insert(unit).second) continue;
        const auto found = units_.find(unit);
        auto group = found != units_.end() ? found->second.unit.controlGroup : std::string();
        // A slice's cgroup follows from its name, so one that was never loaded can be stopped too.
        if (unit.ends_with(".slice")) group = sliceCgroup(unit);
        if (!group.empty() && cgroups_.exists(group)) {
            auto groups = cgroups_.below(group);
            groups.push_back(group);
            for (const auto& each : groups)
                for (const int32_t pid : cgroups_.processesIn(each)) cgroups_.end(pid);
        }
        // Runs even when the unit itself is unknown, so scopes that are part of an unloaded
        // service stop with it.
        for (const auto& [other, known] : units_)
            if (std::ranges::find(known.partOf, unit) != known.partOf.end()) stopping.push_back(other);
    }
    collect();
}

std::optional<UnitManager::Unit> FakeUnitManager::unit(const std::string& name) {
    // Does not look at `reachable`, so a test can still inspect units while clients' calls are
    // failing.
    collect();
    const auto found = units_.find(name);
    if (found == units_.end()) return std::nullopt;
    return found->second.unit;
}

}  // namespace norvo::testing
