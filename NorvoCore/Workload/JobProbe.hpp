// Watches a queued job's process tree: one activity reading of it, the simulator
// devices it uses, and ending it cleanly. Processes are remembered by their start time
// in microseconds since 1970 (0: unreadable), so that a kill never reaches a process
// that took over a pid in the meantime.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/JobActivity.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace norvo::JobProbe {

using Processes::StartTimes;

struct Reading {
    JobActivitySample sample;
    std::vector<int32_t> tree;  // the job's pids, root first
};

// One reading of the tree under `root`. `outputFDs` are open descriptors of the job's
// output files. `paused` is the set of pids held by pauses; without it, the overload
// guard's record ("guard.json" in `store`) and the guest jobs' held pids say which are.
// The uptime is the clock's monotonic time.
Reading sample(int32_t root, const std::vector<int32_t>& outputFDs, const std::optional<std::set<int32_t>>& paused,
               const std::filesystem::path& store = NorvoStore::root(), Clock& clock = SystemClock::shared());

// The size of a regular file open at `fd`; none otherwise.
std::optional<uint64_t> fileSize(int fd);
// The pids' memory (anonymous resident plus swapped) in bytes; unreadable adds 0.
uint64_t footprint(const std::vector<int32_t>& pids);

struct DeviceUse {
    bool uses = false;
    SimulatorUse::DeviceNames devices;
};
// Whether a simulator tool runs in the tree, and which devices its command lines name.
// `names` (device UDID → name) is asked only when some command line names a device.
DeviceUse simulatorUse(const std::vector<int32_t>& tree, const std::function<SimulatorUse::DeviceNames()>& names,
                       Clock& clock = SystemClock::shared());

// SIGTERM to the tree (descendants first), SIGCONT, `grace` seconds, then SIGKILL to
// every process of the tree, and those started in it during the grace, that is still
// the same process. A root below 2 does nothing.
void end(int32_t root, double grace, Clock& clock = SystemClock::shared(),
         ProcessActions& actions = ProcessActions::system());

// The start-time helpers, shared with the simulator care (Measure/Processes.hpp).
using Processes::anyStill;
using Processes::killIfStill;
using Processes::startTime;
using Processes::startTimes;
// The same kill under its other name.
inline void killSurvivors(const StartTimes& times, ProcessActions& actions = ProcessActions::system()) {
    killIfStill(times, actions);
}

}  // namespace norvo::JobProbe
