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
// Some pid with a non-zero recorded start time still has it.
bool anyStill(const StartTimes& times);
// SIGKILL to every pid whose non-zero recorded start time is still its start time; the
// seam checks that time again as it acts.
void killIfStill(const StartTimes& times, ProcessActions& actions = ProcessActions::system());

}  // namespace norvo::Processes
