#include "NorvoCore/Platform/SimulatorControl.hpp"

#include "NorvoCore/Platform/ToolPaths.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

namespace norvo {
namespace {

// Runs "<executable> simctl …". `fixed` is empty for the system's tool, whose path is looked
// up at every call so that a test's KSTNORVO_TOOL_ROOT applies.
class ToolControl final : public SimulatorControl {
public:
    explicit ToolControl(std::optional<std::string> fixed) : fixed_(std::move(fixed)) {}

    std::string executable() const override { return fixed_ ? *fixed_ : ToolPaths::path("/usr/bin/xcrun"); }

    bool installed() const override {
        struct stat status {};
        return ::stat(executable().c_str(), &status) == 0;
    }

    Bounded::Result run(const std::vector<std::string>& arguments, double timeout) override {
        std::vector<std::string> all;
        all.reserve(arguments.size() + 1);
        all.emplace_back("simctl");
        all.insert(all.end(), arguments.begin(), arguments.end());
        return Bounded::run(executable(), all, timeout);
    }

private:
    std::optional<std::string> fixed_;
};

}  // namespace

SimulatorControl& SimulatorControl::system() {
    static ToolControl shared{std::nullopt};
    return shared;
}

std::unique_ptr<SimulatorControl> SimulatorControl::at(std::string executable) {
    return std::make_unique<ToolControl>(std::move(executable));
}

}  // namespace norvo
