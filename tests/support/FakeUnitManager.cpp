#include "tests/support/FakeUnitManager.hpp"

#include <cerrno>
#include <fnmatch.h>

namespace norvo::testing {
namespace {

std::string memoryMaxText(uint64_t bytes) {
    return bytes == UnitManager::infinity ? std::string("max") : std::to_string(bytes);
}

}  // namespace

std::string FakeUnitManager::sliceCgroup(const std::string& slice) {
    // "a-b-c.slice" lives in "a.slice/a-b.slice/a-b-c.slice".
    const std::string stem = slice.substr(0, slice.size() - std::string(".slice").size());
    std::string path;
    for (std::size_t dash = 0; dash != std::string::npos;) {
        dash = stem.find('-', dash + 1);
        path += "/" + stem.substr(0, dash) + ".slice";
    }
    return path;
}

void FakeUnitManager::collect() {
    std::erase_if(units_, [&](const auto& entry) {
        const auto& group = entry.second.controlGroup;
        if (!cgroups_.processesIn(group).empty()) return false;
        cgroups_.removeFolder(group);
        return true;
    });
}

int FakeUnitManager::startScope(const Scope& scope) {
    if (!reachable) return ECONNREFUSED;
    collect();
    if (units_.count(scope.name)) return EEXIST;
    if (scope.memoryMax == 0) return EINVAL;
    const auto slice = sliceCgroup(scope.slice);
    cgroups_.makeFolders(slice);
    // The memory controller handed down from the top to the scope.
    cgroups_.write("/", "cgroup.subtree_control", "+memory");
    for (std::size_t slash = slice.find('/', 1);; slash = slice.find('/', slash + 1)) {
        cgroups_.write(slice.substr(0, slash), "cgroup.subtree_control", "+memory");
        if (slash == std::string::npos) break;
    }
    const auto group = slice + "/" + scope.name;
    if (const int error = cgroups_.makeFolder(group)) return error;
    cgroups_.write(group, "memory.max", memoryMaxText(scope.memoryMax));
    cgroups_.write(group, "memory.swap.max", scope.memoryMax == infinity ? "max" : "0");
    if (const int error = cgroups_.write(group, "cgroup.procs", std::to_string(scope.pid))) {
        cgroups_.removeFolder(group);
        return error;
    }
    started.push_back({scope, version_ >= 253 && scope.pidfd >= 0});
    units_[scope.name] = Unit{scope.name, group, scope.description, scope.memoryMax};
    collect();  // a scope the process left goes
    return 0;
}

int FakeUnitManager::setMemoryMax(const std::string& name, uint64_t bytes, const std::string& description) {
    if (!reachable) return ECONNREFUSED;
    collect();
    const auto found = units_.find(name);
    if (found == units_.end()) return ENOENT;
    if (bytes == 0) return EINVAL;
    auto& unit = found->second;
    cgroups_.write(unit.controlGroup, "memory.max", memoryMaxText(bytes));
    cgroups_.write(unit.controlGroup, "memory.swap.max", bytes == infinity ? "max" : "0");
    unit.memoryMax = bytes;
    unit.description = description;
    changes.push_back(name + " " + memoryMaxText(bytes));
    return 0;
}

std::optional<std::vector<UnitManager::Unit>> FakeUnitManager::units(const std::string& pattern) {
    if (!reachable) return std::nullopt;
    collect();
    std::vector<Unit> list;
    for (const auto& [name, unit] : units_)
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) list.push_back(unit);
    return list;
}

std::optional<UnitManager::Unit> FakeUnitManager::unit(const std::string& name) {
    collect();
    const auto found = units_.find(name);
    if (found == units_.end()) return std::nullopt;
    return found->second;
}

}  // namespace norvo::testing
