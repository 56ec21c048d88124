// What a memory ceiling needs of the service manager where PID 1 is systemd: transient
// scope units, made as `systemd-run --scope` makes them. A scope holds processes that
// already run, in a slice of its own choosing, and lives on whatever becomes of whoever
// made it: the manager keeps it until its last process has gone (or it is stopped, which
// ends its processes, so a ceiling is never taken off that way).
//
// The manager's rules, which every implementation keeps: a scope is made with at least
// one process and goes once it has none; a name that is taken is refused; a process
// given to a second scope leaves the first; a memory ceiling of 0 is refused; a scope
// that is part of another unit is stopped with it, and may be part only of a unit the
// manager knows; a masked slice takes no scope.
#pragma once
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class UnitManager {
public:
    static constexpr uint64_t infinity = std::numeric_limits<uint64_t>::max();

    // What an act answers: 0 or the error number a refusal stands for, and the manager's
    // own words for it where it gave any ("org.freedesktop.systemd1.UnitMasked: Unit
    // user-1003.slice is masked."), which say more than any error number.
    struct Answer {
        int error = 0;
        std::string reason;
        bool operator==(const Answer&) const = default;
    };

    struct Scope {
        std::string name;  // "….scope"
        std::string slice;  // "user-1000.slice"
        std::string description;
        int32_t pid = 0;
        int pidfd = -1;  // the same process, held; passed where the manager takes one
        uint64_t memoryMax = infinity;  // bytes, and never any swap
        // The units whose stop (or restart) stops the scope too, as the process's own
        // unit would have been stopped with them.
        std::vector<std::string> partOf{};
    };

    struct Unit {
        std::string name;
        std::string controlGroup;  // as /proc/<pid>/cgroup names it; empty while it has none
        std::string description;
        uint64_t memoryMax = infinity;
        bool operator==(const Unit&) const = default;
    };

    virtual ~UnitManager() = default;

    // Makes the scope and waits until the manager has moved the process into it.
    virtual Answer startScope(const Scope& scope) = 0;
    // A unit's memory ceiling and description, changed while it runs; swap is allowed only
    // without a ceiling.
    virtual Answer setMemoryMax(const std::string& unit, uint64_t bytes, const std::string& description) = 0;
    // The loaded units whose names match a shell pattern; absent when the manager cannot be asked.
    virtual std::optional<std::vector<Unit>> units(const std::string& pattern) = 0;
    // The unit the manager names for a cgroup: the one whose cgroup it is, else the nearest
    // above it that the manager knows ("user@1000.service" for what the user's own manager
    // runs, which this manager does not know).
    virtual std::expected<std::string, Answer> unitAt(const std::string& cgroup) = 0;
    // The units a unit is part of.
    virtual std::expected<std::vector<std::string>, Answer> partOf(const std::string& unit) = 0;

    // systemd, where it is PID 1 (reached on its private socket as root, else on the system
    // bus); null elsewhere.
    static UnitManager* system();
};

}  // namespace norvo
