// The one low-level reader of the kernel's process files (/proc), shared by every part
// of the library that needs a process's identity. Process identity is the process key
// "pid:startSeconds"; the boot time behind start seconds is read once per process, so
// a stepped wall clock never changes a key.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::ProcFS {

// Where the kernel shows its processes; readers that take a root read a copy laid out
// the same way (tests).
inline constexpr std::string_view root = "/proc";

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
    uint32_t flags = 0;          // the kernel's task flags
    uint64_t minorFaults = 0;
    uint64_t majorFaults = 0;
    uint64_t virtualBytes = 0;   // 0 for a task without memory of its own (a kernel thread, a zombie)
    uint64_t childUserTicks = 0;    // of its finished and collected children
    uint64_t childSystemTicks = 0;
};

// The memory, owner and thread figures of "status" that the library uses.
struct Status {
    std::optional<uint32_t> effectiveUid;
    std::optional<std::array<uint32_t, 4>> userIds;  // real, effective, saved, file system
    std::optional<int32_t> threadGroup;    // the process a thread belongs to ("Tgid")
    char state = '?';                      // of the thread-group leader
    std::optional<int64_t> threads;
    std::optional<uint64_t> residentBytes;  // VmRSS
    std::optional<uint64_t> anonymousBytes; // RssAnon: anonymous resident memory
    std::optional<uint64_t> swappedBytes;   // VmSwap
};

// Storage traffic of "io": bytes that really went to or came from a device.
struct IO {
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
};

// Every process's pid, in increasing order (the kernel's own).
std::vector<int32_t> pids(std::string_view folder = root);
// The entries of an open folder whose names are numbers (pids, thread ids), read from
// its start with one getdents64 loop into `ids` (emptied first); false when the folder
// cannot be read.
bool numberedEntries(int folder, std::vector<int32_t>& ids);
std::optional<Stat> readStat(int32_t pid);
// Whole seconds since 1970 at which the process started.
std::optional<uint64_t> startSeconds(int32_t pid);
std::optional<uint64_t> startSeconds(const Stat& stat);
// Microseconds since 1970 at which the process started, as fine as the kernel's clock
// ticks; its whole seconds are the start seconds.
std::optional<uint64_t> startMicroseconds(const Stat& stat);
// The path the program was started from, also after its file was replaced or removed.
std::optional<std::string> executablePath(int32_t pid, std::string_view folder = root);
std::optional<uint32_t> effectiveUid(int32_t pid);
std::optional<Status> readStatus(int32_t pid);

// What an act done on another user's behalf checks of the process a pid names, all read
// through one open /proc folder, so that every figure is that one process's: when it
// started, the thread group the id belongs to (the pid names a process only when it is
// its own), and the user ids (real, effective, saved, file system) of its threads, the
// named thread's first. The threads are read until two listings of them agree, so that
// the ids are those of every thread at one moment. Absent when it is gone, or when its
// threads never held still that long.
struct Identity {
    uint64_t startMicroseconds = 0;
    int32_t threadGroup = 0;
    std::vector<std::array<uint32_t, 4>> threadUsers;
    bool operator==(const Identity&) const = default;
};
std::optional<Identity> readIdentity(int32_t pid);
std::optional<IO> readIO(int32_t pid);
// The raw argument block: each argument ends in NUL (a process may rewrite it).
std::optional<std::string> commandLine(int32_t pid, std::string_view folder = root);
// The ids of the process's threads ("task" entries), the process's own among them.
std::optional<std::vector<int32_t>> threadIds(int32_t pid);

// The processes that a process started and that still have it as their parent, as the
// kernel lists them in each of its threads' "task/<tid>/children" files (a child is listed
// by the thread that started it), with the start of the process whose lists they are. All
// is read through one open /proc folder, and its "stat" again after the lists: both reads
// are that one process's, which lived throughout, so the lists are its own. A child that
// ends or is started while a list is read may be missed (the kernel reads its list a piece
// at a time): a caller that must not miss one reads again until two readings agree.
// Absent when the process is gone, or where the kernel keeps no such lists (built without
// CONFIG_PROC_CHILDREN; `listsChildren`).
struct Children {
    uint64_t startMicroseconds = 0;
    std::vector<int32_t> pids;  // in the kernel's order, each once
    bool operator==(const Children&) const = default;
};
std::optional<Children> readChildren(int32_t pid);
// Whether this kernel keeps the "children" lists (it shows one for this process's threads).
bool listsChildren();
// Whether a "stat" text (a process's or a thread's) shows it running or ready to run.
bool isRunning(std::string_view stat);
// Private resident memory from "smaps_rollup"; walks every page table entry, so it
// costs in proportion to the process's resident memory.
std::optional<uint64_t> privateResidentBytes(int32_t pid, std::string_view folder = root);
// User plus system time in nanoseconds.
uint64_t cpuNanos(const Stat& stat);
// Resident memory in bytes; absent for a task without memory of its own.
std::optional<uint64_t> residentBytes(const Stat& stat);
// A kernel thread: no memory, no command line, and credentials that never change.
bool isKernelThread(const Stat& stat);
long pageSize();

// The parsers behind the readers, for texts read elsewhere.
std::optional<Stat> parseStat(int32_t pid, std::string_view text);
std::optional<Status> parseStatus(std::string_view text);
std::optional<IO> parseIO(std::string_view text);
std::optional<uint64_t> parsePrivateResidentBytes(std::string_view smapsRollup);
// "pid:startSeconds".
std::string processKey(int32_t pid, uint64_t startSeconds);
// The boot time in seconds since 1970, read once per process.
double bootTime();
long clockTicksPerSecond();

}  // namespace norvo::ProcFS
