// The kernel's per-process memory limits (memorystatus_control): command 7 sets and
// command 8 reads a 16-byte record of limit properties, host byte order:
//   offset 0 active limit (Int32, MB, -1 none), 4 active attributes (UInt32, bit 0 fatal),
//   offset 8 inactive limit, 12 inactive attributes.
//
// Linux stand-in: cgroup v2, where a process's memory is charged to its cgroup and the
// kernel ends a process whose cgroup passes its "memory.max". A ceiling therefore gives
// the process a place of its own (named for the process: "norvo-ceiling-<pid>-<start>",
// its start in clock ticks since boot, so that a later process with the same pid never
// meets it), with no swap and the ceiling in force before the process moves in. Children
// it starts from then on are born there and share the ceiling. Two kinds of place:
// - where PID 1 is systemd, a transient scope unit in the owner's user slice
//   ("user-<uid>.slice"), made through the service manager, so that nothing that becomes
//   of the helper's own unit (its exit, restart or crash) ends or strands the process;
//   the scope is part of the unit the process was in, so that whatever would have
//   stopped the process there (its service's stop, its session's end, its user manager's
//   stop) stops it still;
// - elsewhere, a leaf of the helper's own tree at the top of the cgroup tree
//   ("/norvo-ceilings"), where the helper itself never moves.
// Either way a helper started later finds every place by its name. A process is never
// taken out from under a memory limit that someone else set: one under such a limit, and
// under systemd one outside its user's slice, is refused.
//
// The kernel keeps memory charged where it was first used: memory the process held before
// the ceiling stays charged to its old cgroup. So the limit written is the ceiling less
// what the process holds outside its place (its own memory, less what its place holds),
// at least one byte, and `follow` writes it again as that shrinks. Its own memory is what
// it alone maps and has written, and its share of what is swapped out: pages a child
// still shares with the parent that forked it are the parent's.
//
// A lift takes the ceiling off the place of that very process (a scope stays, unlimited,
// until its processes have gone; a leaf sends them back to the cgroup the process came
// from when that still exists); a process that sits under the ceiling of another (a child
// of a limited process) gets out from under it. The read-back reads the ceiling of the
// place the process is in. Linux keeps no separate inactive limit: the active one applies
// in both states. Without cgroup v2 and its memory controller the calls fail with
// "Operation not supported".
#pragma once
#include "NorvoCore/Platform/Cgroups.hpp"
#include "NorvoCore/Platform/UnitManager.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class MemoryStatusKernel {
public:
    static constexpr uint32_t setMemoryLimitProperties = 7;
    static constexpr uint32_t getMemoryLimitProperties = 8;

    // A process that holds a ceiling: its pid and its start in clock ticks since boot.
    struct Holder {
        int32_t pid = 0;
        uint64_t startTicks = 0;
        bool operator==(const Holder&) const = default;
    };

    // 0 or the system's error number, with its own words for a refusal where it has more
    // to say than the number.
    using Answer = UnitManager::Answer;

    virtual ~MemoryStatusKernel() = default;
    // Returns 0 on success, otherwise the system's error number (as errno would hold it).
    virtual int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) = 0;
    // `control`, with the words for a refusal where there are more than the error number (a
    // service manager's own, a limit the process may not be taken out from under).
    virtual Answer controlWithReason(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) {
        return {control(command, pid, flags, record), ""};
    }
    // Every ceiling the kernel holds for us, also those set before this process started.
    virtual std::vector<Holder> holders() { return {}; }
    // Lifts every ceiling the kernel holds for us, whoever's processes are under it now;
    // the number lifted.
    virtual std::size_t liftAll() { return 0; }
    // Keeps each ceiling on its process's whole footprint as what it held before shrinks.
    virtual void follow() {}
    // Lets go of what was kept for processes that have ended.
    virtual void tidy() {}

    // Where the kernel tells what it did beyond its answer (a process it left where it is).
    std::function<void(const std::string& line)> log;

    // This machine's kernel: scopes where PID 1 is systemd, else the tree of our own.
    static MemoryStatusKernel& system();
};

// What both kinds of place share: the checks on the process, the limit that counts what
// it holds outside, the read-back, the lifts and the following.
class CeilingMemoryStatus : public MemoryStatusKernel {
public:
    CeilingMemoryStatus(const CeilingMemoryStatus&) = delete;
    CeilingMemoryStatus& operator=(const CeilingMemoryStatus&) = delete;

    int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) final;
    Answer controlWithReason(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) final;
    std::vector<Holder> holders() final;
    std::size_t liftAll() final;
    void follow() final;

    // The name of a process's place, and what such a name (a scope's with its ".scope")
    // says of its process.
    static std::string leafName(int32_t pid, uint64_t startTicks);
    static std::optional<Holder> leafOwner(std::string_view name);
    // The limit that holds a footprint to the ceiling when `outside` bytes of it are
    // charged elsewhere: at least one byte, which the kernel takes as none at all.
    static uint64_t limitFor(int64_t megabytes, uint64_t outside);

protected:
    explicit CeilingMemoryStatus(Cgroups& cgroups);

    // One place of ours as found now.
    struct Place {
        std::string name;
        std::string cgroup;
        std::optional<int64_t> ceiling;  // megabytes, while one is set
        uint64_t limit = UnitManager::infinity;  // bytes, as the kernel holds it
    };
    // The process an act is for, held.
    struct Subject {
        int32_t pid = 0;
        uint64_t startTicks = 0;
        uint32_t uid = 0;  // its real user
        std::string cgroup;
        const Cgroups::Process* process = nullptr;
    };
    struct Held {
        std::unique_ptr<Cgroups::Process> process;
        Subject subject;  // of the process held here
    };

    // Made ready before the first act that changes anything: 0 or an error number.
    virtual int ready() = 0;
    // 0 when the process may leave its cgroup for a place of ours without getting out
    // from under a limit that someone else set; otherwise a refusal, said why.
    virtual int mayLeave(const Subject& subject) = 0;
    // Whether a cgroup is a place of ours, or holds them.
    virtual bool ours(const std::string& cgroup) const = 0;
    virtual std::string placeName(int32_t pid, uint64_t startTicks) const = 0;
    // The place of ours that a cgroup is, if any.
    virtual std::optional<Place> placeOf(const std::string& cgroup) = 0;
    virtual std::vector<Place> places() = 0;
    // A new place `name` for the process, with its limit in force before the process
    // moves in; without a ceiling it is only a place of its own.
    virtual int make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling,
                     uint64_t limit) = 0;
    virtual int change(const Place& place, int64_t ceiling, uint64_t limit) = 0;
    // Takes the ceiling off a place; 0 once none is left.
    virtual int release(const Place& place) = 0;
    // Takes the process out from under `place`, the ceiling of another process.
    virtual int setFree(const Place& place, const Subject& subject) = 0;
    // Takes the ceiling off a place whose process was lost while it moved in; whatever
    // took its pid may be in it. Says what became of that.
    virtual std::string abandon(const std::string& name) = 0;

    // Lets go of places left empty, before each set and lift.
    virtual void sweep() {}

    void tell(const std::string& line) const;
    // The process a pid names now, held with what an act needs of it; absent when it is
    // gone or the pid names a thread that does not lead its group (moving a thread's id
    // moves the whole process it belongs to).
    std::optional<Held> hold(int32_t pid);
    std::vector<int32_t> processesIn(const std::string& cgroup);
    // Refuses the act at hand with the words for why.
    int refuse(int error, std::string reason);
    // 0, or the manager's refusal with its words.
    int answered(const Answer& answer);
    // Refuses (EPERM, said why) when a cgroup from `cgroup` up to `top`, `top` left out and
    // places of ours passed over, has a memory limit of its own.
    int limitedBetween(const std::string& cgroup, const std::string& top);
    // 0 when the process has come into the place `name`; otherwise the place is abandoned.
    int settled(const Subject& subject, const std::string& name);

    Cgroups& cgroups_;
    std::mutex lock_;

private:
    int act(uint32_t command, int32_t pid, std::array<uint8_t, 16>& record);
    int set(const Subject& subject, int64_t megabytes);
    int lift(const Subject& subject);
    // Bytes of the process's own memory charged outside `place` (all of it when it is elsewhere).
    uint64_t heldOutside(const Subject& subject, const std::string& place);

    std::string reason_;  // the words for the refusal that the act at hand answers
};

// Where PID 1 is not systemd: leaves of the tree "/norvo-ceilings" at the top of the cgroup
// tree, which is handed the memory controller. A leaf notes the cgroup its process came
// from ("norvo.origin") and the ceiling asked for ("norvo.ceiling"), for a helper started later.
class CgroupMemoryStatus final : public CeilingMemoryStatus {
public:
    static constexpr std::string_view tree = "/norvo-ceilings";

    explicit CgroupMemoryStatus(Cgroups& cgroups = Cgroups::system());
    // Removes every leaf without processes; each set and lift does so first.
    void tidy() override;

private:
    int ready() override;
    int mayLeave(const Subject& subject) override;
    bool ours(const std::string& cgroup) const override;
    std::string placeName(int32_t pid, uint64_t startTicks) const override;
    std::optional<Place> placeOf(const std::string& cgroup) override;
    std::vector<Place> places() override;
    int make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling, uint64_t limit) override;
    int change(const Place& place, int64_t ceiling, uint64_t limit) override;
    int release(const Place& place) override;
    int setFree(const Place& place, const Subject& subject) override;
    std::string abandon(const std::string& name) override;
    void sweep() override;

    // Moves every process of the leaf to `to`; false when some stayed.
    bool empty(const std::string& leaf, const std::string& to);
    int writeLimit(const std::string& leaf, std::optional<int64_t> ceiling, uint64_t limit);
    // Where processes of a leaf go back to, when it still exists.
    std::optional<std::string> origin(const std::string& leaf);

    bool ready_ = false;
};

// Where PID 1 is systemd: transient scopes "norvo-ceiling-<pid>-<start>.scope" in the
// owner's user slice, part of the unit the process was in, whose description carries the
// ceiling asked for.
class ScopeMemoryStatus final : public CeilingMemoryStatus {
public:
    explicit ScopeMemoryStatus(UnitManager& units, Cgroups& cgroups = Cgroups::system());

    static std::string description(std::optional<int64_t> ceiling);
    static std::optional<int64_t> ceilingIn(std::string_view description);

private:
    int ready() override { return 0; }
    int mayLeave(const Subject& subject) override;
    bool ours(const std::string& cgroup) const override;
    std::string placeName(int32_t pid, uint64_t startTicks) const override;
    std::optional<Place> placeOf(const std::string& cgroup) override;
    std::vector<Place> places() override;
    int make(const std::string& name, const Subject& subject, std::optional<int64_t> ceiling, uint64_t limit) override;
    int change(const Place& place, int64_t ceiling, uint64_t limit) override;
    int release(const Place& place) override;
    int setFree(const Place& place, const Subject& subject) override;
    std::string abandon(const std::string& name) override;

    static Place placeFrom(const UnitManager::Unit& unit);
    // What the process's scope is to be part of: the unit it is in, or, from under the
    // ceiling of another process, what that one's scope is part of.
    std::expected<std::vector<std::string>, Answer> origin(const Subject& subject);
    // Moves a process that took the pid of one being limited out of the scope, to one of
    // its own in the system's slice; says where.
    std::string setApart(int32_t pid);

    UnitManager& units_;
};

}  // namespace norvo
