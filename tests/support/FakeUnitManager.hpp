// A service manager in memory over a FakeCgroups tree, keeping systemd's rules that the
// memory ceilings stand on:
// - a scope is made with its process in it, in its slice's cgroup ("user-1000.slice" is
//   "/user.slice/user-1000.slice"), with the memory controller handed down to it;
// - a scope goes once its last process has left or ended (CollectMode=inactive-or-failed);
// - a name that is taken is refused (EEXIST), a unit that is not loaded too (ENOENT);
// - a process given to a second scope leaves the first;
// - a memory ceiling of 0 is refused (EINVAL); others reach "memory.max" in whole pages;
// - it outlives whoever made its scopes: a later client finds them all.
#pragma once
#include "NorvoCore/Platform/UnitManager.hpp"
#include "tests/support/FakeCgroups.hpp"

#include <map>
#include <string>
#include <vector>

namespace norvo::testing {

class FakeUnitManager final : public UnitManager {
public:
    // `version`: systemd's; from 253 it takes a scope's process by pidfd.
    explicit FakeUnitManager(FakeCgroups& cgroups, int version = 252) : cgroups_(cgroups), version_(version) {}

    int startScope(const Scope& scope) override;
    int setMemoryMax(const std::string& unit, uint64_t bytes, const std::string& description) override;
    std::optional<std::vector<Unit>> units(const std::string& pattern) override;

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

private:
    void collect();

    FakeCgroups& cgroups_;
    int version_;
    std::map<std::string, Unit> units_;
};

}  // namespace norvo::testing
