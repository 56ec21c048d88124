// The simulator control tool ("xcrun simctl"): the one way the system lists, probes, boots
// and shuts down simulators. Where no such tool is installed every run fails to start, which
// callers read as "no simulator service here".
#pragma once
#include "NorvoCore/Platform/Bounded.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvo {

class SimulatorControl {
public:
    virtual ~SimulatorControl() = default;
    virtual std::string executable() const = 0;  // what stands for "/usr/bin/xcrun"
    virtual bool installed() const = 0;          // a file exists at executable()
    // executable() with "simctl" followed by `arguments`, through Bounded::run.
    virtual Bounded::Result run(const std::vector<std::string>& arguments, double timeout) = 0;
    static SimulatorControl& system();                                   // ToolPaths::path("/usr/bin/xcrun")
    static std::unique_ptr<SimulatorControl> at(std::string executable);  // a given command
};

}  // namespace norvo
