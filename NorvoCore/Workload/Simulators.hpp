// Stopping iOS simulators: all of them politely through `xcrun simctl`, or the owner's
// CoreSimulator processes outright.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvo::Simulators {

struct Shutdown {
    bool ok = false;
    std::string message;
};

struct ForceStop {
    int64_t killed = 0;  // processes found and sent SIGKILL
    int64_t left = 0;    // still there at the last look
};

// "xcrun simctl shutdown all" within `timeout` seconds; every failure comes back in the message.
Shutdown shutDownAll(double timeout, Clock& clock = SystemClock::shared());

// SIGKILL to the user's CoreSimulator processes ("launchd_sim" first), each only while its
// pid still names the process of the table read (its start second, its user), then a look
// every half second for up to `wait` seconds until none is left. Nothing found: (0, 0) at
// once.
ForceStop forceStopDevices(double wait, Clock& clock = SystemClock::shared(),
                           ProcessTable& table = ProcessTable::shared(),
                           ProcessActions& actions = ProcessActions::system());

// The pids of `uid`'s processes whose executable path holds "/CoreSimulator/", ascending.
std::vector<int32_t> devicePids(const std::map<int32_t, ProcessReading>& table, uint32_t uid);

}  // namespace norvo::Simulators
