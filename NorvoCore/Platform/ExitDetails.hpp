// How a watched process ended beyond its exit status: the kernel's exit-detail word
// (0x00020000 for a process ended by the memory-status mechanism).
//
// Linux keeps no such bits. A process the helper gave a memory ceiling sits in a cgroup
// of its own ("norvo-ceiling-<pid>-<start>", a leaf or a ".scope"), whose "memory.events" counts
// "oom_kill": the word is the memory-kill bit when that count grew between the start of
// the watch and the exit, 0 otherwise.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvo {

class ExitDetails final {
public:
    static constexpr int64_t memoryKill = 0x00020000;

    // `proc` is the process file system; `cgroupRoot` the cgroup v2 mount, when absent
    // found in `proc`/self/mountinfo at each watch.
    explicit ExitDetails(std::filesystem::path proc = "/proc",
                         std::optional<std::filesystem::path> cgroupRoot = std::nullopt);

    // What the watch starts from: the pid's ceiling leaf and its count of kills so far.
    struct Mark {
        std::filesystem::path events;  // the leaf's "memory.events"
        uint64_t kills = 0;
    };
    // None when the process sits in no ceiling leaf of its own.
    std::optional<Mark> mark(int32_t pid) const;
    // The exit word of a process marked when its watch began.
    int64_t word(const std::optional<Mark>& mark) const;

private:
    std::filesystem::path proc_;
    std::optional<std::filesystem::path> cgroupRoot_;
};

}  // namespace norvo
