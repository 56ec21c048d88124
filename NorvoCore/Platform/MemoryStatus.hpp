// The kernel's per-process memory limits (memorystatus_control): command 7 sets and
// command 8 reads a 16-byte record of limit properties, host byte order:
//   offset 0 active limit (Int32, MB, -1 none), 4 active attributes (UInt32, bit 0 fatal),
//   offset 8 inactive limit, 12 inactive attributes.
//
// Linux stand-in: a cgroup v2 leaf per process, "norvo-ceiling-<pid>", below the cgroup
// hierarchy delegated to this process (its own cgroup). A fatal limit is the leaf's
// "memory.max" with "memory.swap.max" at 0, so the kernel ends a process that passes it
// rather than swapping it out. Linux keeps no separate inactive limit: the active one
// applies in both states. Without a writable hierarchy that offers the memory controller
// the call fails with "Operation not supported".
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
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

    // This machine's kernel.
    static MemoryStatusKernel& system();
};

class CgroupMemoryStatus final : public MemoryStatusKernel {
public:
    // `proc` is the process file system. `hierarchy` is the delegated cgroup folder; when
    // absent it is this process's own cgroup v2 folder, found anew on every call.
    explicit CgroupMemoryStatus(std::filesystem::path proc = "/proc",
                                std::optional<std::filesystem::path> hierarchy = std::nullopt);

    int control(uint32_t command, int32_t pid, uint32_t flags, std::array<uint8_t, 16>& record) override;

    // The ceiling leaf of a pid.
    static std::string leafName(int32_t pid);
    // Where the cgroup v2 hierarchy is mounted, from `proc`/self/mountinfo.
    static std::optional<std::filesystem::path> mountPoint(const std::filesystem::path& proc);
    // A process's cgroup v2 path below the mount ("/a/b"), from `proc`/<process>/cgroup;
    // `process` is a pid or "self".
    static std::optional<std::string> cgroupOf(const std::filesystem::path& proc, const std::string& process);

private:
    int findHierarchy(std::filesystem::path& folder) const;

    std::filesystem::path proc_;
    std::optional<std::filesystem::path> hierarchy_;
};

}  // namespace norvo
