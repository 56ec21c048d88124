// The kernel's per-process memory limits (memorystatus_control): command 7 sets and
// command 8 reads a 16-byte record of limit properties, host byte order:
//   offset 0 active limit (Int32, MB, -1 none), 4 active attributes (UInt32, bit 0 fatal),
//   offset 8 inactive limit, 12 inactive attributes.
//
// Linux stand-in: cgroup v2. The cgroup this process started in is its delegated folder,
// found at the first call and kept; when the folder holds processes, this process moves
// once into a leaf of its own below it ("norvo-helper"), since a cgroup that hands the
// memory controller to its children may hold none. A ceiling puts the process into a leaf
// made for it below the delegated folder, "norvo-ceiling-<pid>-<start>" (its start in
// clock ticks since boot, so that a later process with the same pid never meets it),
// with "memory.max" at the ceiling and "memory.swap.max" at 0, both written before the
// process moves in: the kernel ends a process that passes it rather than swapping it
// out. Children the process starts from then on are born into the leaf and share the
// ceiling. A changed ceiling is written to the leaf while the process is in it; a leaf
// that exists already with processes in it is never written. A lift acts only on the
// leaf of that very process: its ceiling goes to "max", its processes move back to the
// cgroup the process came from when that still exists, and the leaf is removed. The
// read-back reads the leaf the process is in. Linux keeps no separate inactive limit: the
// active one applies in both states. Without a delegated tree that offers the memory
// controller the calls fail with "Operation not supported".
#pragma once
#include "NorvoCore/Platform/Cgroups.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace norvo {

class MemoryStatusKernel {
public:
    static constexpr uint32_t setMemoryLimitProperties = 7;
    static constexpr uint32_t getMemoryLimitProperties = 8;

    virtual ~MemoryStatusKernel() = default;
    // Returns 0 on success, otherwise the system's error number (as errno would hold it).
    virtual int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) = 0;
    // Lets go of what was kept for processes that have ended (on Linux, ceiling leaves left
    // empty); a kernel that keeps nothing does nothing.
    virtual void tidy() {}

    // This machine's kernel.
    static MemoryStatusKernel& system();
};

class CgroupMemoryStatus final : public MemoryStatusKernel {
public:
    explicit CgroupMemoryStatus(Cgroups& cgroups = Cgroups::system());
    CgroupMemoryStatus(const CgroupMemoryStatus&) = delete;
    CgroupMemoryStatus& operator=(const CgroupMemoryStatus&) = delete;

    int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) override;
    // Removes every ceiling leaf without processes; each set and lift does so first.
    void tidy() override;

    // The name of the ceiling leaf of a process, and what a name says of its process.
    static std::string leafName(int32_t pid, uint64_t startTicks);
    struct LeafOwner {
        int32_t pid = 0;
        uint64_t startTicks = 0;
        bool operator==(const LeafOwner&) const = default;
    };
    static std::optional<LeafOwner> leafOwner(std::string_view name);

    // The delegated folder, once found.
    std::optional<std::string> delegated() const;

private:
    int prepare();
    void tidyLocked();
    int lift(const std::string& leaf);
    // Moves every process of the leaf to `to`; false when some stayed.
    bool empty(const std::string& leaf, const std::string& to);

    Cgroups& cgroups_;
    mutable std::mutex lock_;
    std::optional<std::string> delegated_;  // found at the first call, then kept
    bool handsOutMemory_ = false;
    std::map<std::string, std::string> origins_;  // leaf → the cgroup its process came from
};

}  // namespace norvo
