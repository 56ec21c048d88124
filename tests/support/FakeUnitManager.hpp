// A service manager in memory over a FakeCgroups tree, keeping systemd's rules that the
// memory ceilings stand on:
// - a scope is made with its process in it, in its slice's cgroup ("user-1000.slice" is
//   "/user.slice/user-1000.slice"), with the memory controller handed down to it;
// - a scope goes once its last process has left or ended (CollectMode=inactive-or-failed),
//   unless a running unit is part of it: then it stays loaded, inactive, without a cgroup;
// - a name that is taken is refused (EEXIST), a unit that is not loaded too (ENOENT);
// - a process given to a second scope leaves the first;
// - a memory ceiling of 0 is refused (EINVAL); others reach "memory.max" in whole pages;
// - a scope may be part of a slice or service whether or not it is loaded, but of a
//   scope only while that is loaded ("Unit … not found": scopes are only ever transient);
// - a masked slice takes no scope ("Unit … is masked.");
// - stopping a unit ends every process in its cgroup and below, and stops every unit that
//   is part of it;
// - a cgroup names the unit whose cgroup it is, else the nearest one above it that this
//   manager knows (never one that only a user's own manager knows);
// - it outlives whoever made its scopes: a later client finds them all.
#pragma once
#include "NorvoCore/Platform/UnitManager.hpp"
#include "tests/support/FakeCgroups.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvo::testing {

class FakeUnitManager final : public UnitManager {
public:
    // `version`: systemd's; from 253 it takes a scope's process by pidfd.
    explicit FakeUnitManager(FakeCgroups& cgroups, int version = 252) : cgroups_(cgroups), version_(version) {}

    Answer startScope(const Scope& scope) override;
    Answer setMemoryMax(const std::string& unit, uint64_t bytes, const std::string& description) override;
    std::optional<std::vector<Unit>> units(const std::string& pattern) override;
    std::expected<std::string, Answer> unitAt(const std::string& cgroup) override;
    std::expected<std::vector<std::string>, Answer> partOf(const std::string& unit) override;

    // A unit this manager runs from its own files (a service, a session's scope, a user's
    // manager), in its cgroup, made when missing.
    void load(const std::string& name, const std::string& cgroup);
    // Stops the unit (a slice too), and with it every unit that is part of it.
    void stop(const std::string& name);

    // The unit by that name, as a client would find it now.
    std::optional<Unit> unit(const std::string& name);
    static std::string sliceCgroup(const std::string& slice);

    struct Started {
        Scope scope;
        bool byPidfd = false;  // the process was given by its pidfd
    };
    std::vector<Started> started;
    // Every change, "unit bytes", in order.
    std::vector<std::string> changes;
    // While false, every call fails as when the bus cannot be reached.
    bool reachable = true;
    // Slices masked by the administrator.
    std::set<std::string> masked;

private:
    struct Known {
        Unit unit;
        std::vector<std::string> partOf;
        bool transient = false;
    };

    void collect();

    FakeCgroups& cgroups_;
    int version_;
    std::map<std::string, Known> units_;
};

}  // namespace norvo::testing
