// Whether a Time Machine backup is running, as `tmutil status` tells it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <optional>
#include <string>

namespace norvo::TimeMachineStatus {

// Runs `tmutil status` for at most 10 seconds (a tool that hangs is killed with its
// process group). Absent when it cannot be started, times out or prints no
// "Running =" line; Linux has no such tool, so the answer there is absent.
std::optional<bool> running(const std::string& tmutil = ToolPaths::path("/usr/bin/tmutil"),
                            Clock& clock = SystemClock::shared());

}  // namespace norvo::TimeMachineStatus
