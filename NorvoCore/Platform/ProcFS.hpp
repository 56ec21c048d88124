// The one low-level reader of the kernel's process files (/proc), shared by every part
// of the library that needs a process's identity. Process identity is the process key
// "pid:startSeconds"; the boot time behind start seconds is read once per process, so
// a stepped wall clock never changes a key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo::ProcFS {

struct Stat {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::string name;        // the kernel's short name (at most 15 bytes)
    char state = '?';        // R, S, D, Z, T, ...
    uint64_t startTicks = 0; // since boot, in clock ticks
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    int64_t threads = 0;
    uint64_t residentPages = 0;
};

std::vector<int32_t> pids();
std::optional<Stat> readStat(int32_t pid);
// Whole seconds since 1970 at which the process started.
std::optional<uint64_t> startSeconds(int32_t pid);
std::optional<uint64_t> startSeconds(const Stat& stat);
std::optional<std::string> executablePath(int32_t pid);
std::optional<uint32_t> effectiveUid(int32_t pid);
// "pid:startSeconds".
std::string processKey(int32_t pid, uint64_t startSeconds);
// The boot time in seconds since 1970, read once per process.
double bootTime();
long clockTicksPerSecond();

}  // namespace norvo::ProcFS
