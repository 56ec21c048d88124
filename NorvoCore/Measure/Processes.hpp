// Helpers on processes that the simulator care, the job queue and the overload guard
// share: a tree of processes among samples, the output of "/bin/ps", whether a pid lives,
// and start times, which tell a process from a later one that took over its pid.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo::Processes {

// The roots present in the samples with all their descendants.
std::set<int32_t> tree(const std::set<int32_t>& roots, const std::vector<ProcessSample>& samples);

// Everything "/bin/ps" with these arguments wrote to its standard output (possibly
// nothing), or none when it could not be started or did not end within `timeout`
// seconds (it is then killed and reaped). Its exit status is not looked at.
std::optional<std::vector<uint8_t>> ps(const std::vector<std::string>& arguments, double timeout,
                                       Clock& clock = SystemClock::shared());

// A pid above 0 whose process exists (signal 0 succeeds or is refused for lack of
// permission: another user's process is live too).
bool alive(int32_t pid);

// Microseconds since 1970 at which each process started (0: unreadable).
using StartTimes = std::map<int32_t, uint64_t>;

// Microseconds since 1970 at which the process started; 0 when it cannot be read.
uint64_t startTime(int32_t pid);
// The start time of each pid; a pid listed twice keeps its first value.
StartTimes startTimes(const std::vector<int32_t>& pids);

// One process's tree read from the tree itself: `pids` holds the root, then its
// descendants breadth first, each once; `starts` the start time of each (microseconds, 0
// for a root that cannot be read, which is then listed alone).
struct Tree {
    std::vector<int32_t> pids;
    StartTimes starts;
    friend bool operator==(const Tree&, const Tree&) = default;
};
// Where a tree's members are found: the kernel's lists of each process's children
// (`ProcFS::readChildren`), which cost the tree's own size, or, where the kernel keeps no
// such lists, the parent of every process of the machine, read from /proc afresh at
// each walk. `best` is the first where the kernel has it.
enum class TreeSource { best, children, table };
// The tree under `root`, walked down from it until a walk finds no process that the walks
// before it had not (at least two walks, at most 16): a child started while its parent
// was read shows in the next walk, and one that a list missed while a sibling ended too.
// A child counts only when its own record names the parent (read with its start, in one
// read) and the parent is still the process of its start after that; a process whose
// parent ended before it was reached belongs to its new parent, not to this tree. A pid
// whose process ended and passed to a new one in the tree keeps its place with the new
// start. Every figure comes from /proc: no other program runs.
Tree treeOf(int32_t root, TreeSource source = TreeSource::best);

// Some pid with a non-zero recorded start time still has it.
bool anyStill(const StartTimes& times);
// SIGKILL to every pid whose non-zero recorded start time is still its start time; the
// seam checks that time again as it acts.
void killIfStill(const StartTimes& times, ProcessActions& actions = ProcessActions::system());

}  // namespace norvo::Processes
