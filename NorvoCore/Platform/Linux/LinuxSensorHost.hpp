// The sensor readings seen through Linux's /proc, /sys and /etc. The folders are
// parameters so that tests can lay out small copies of them; the live host uses the
// real ones.
#pragma once
#include "NorvoCore/Platform/SensorHost.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace norvo {

class LinuxSensorHost final : public SensorHost {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
        std::filesystem::path etc = "/etc";
    };

    LinuxSensorHost() = default;
    explicit LinuxSensorHost(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::vector<std::optional<BlockStatistics>>> blockStorage() override;
    std::optional<std::vector<std::optional<int64_t>>> acceleratorUtilization() override;
    std::optional<std::vector<TemperatureSensor>> temperatureSensors() override;
    std::string operatingSystemVersion() override;

    // The PRETTY_NAME of an os-release text, unquoted; absent when it has none.
    static std::optional<std::string> prettyName(std::string_view osRelease);

private:
    Roots roots_;
    // Whether each listed block device sits on hardware (has a "device" link), by name:
    // a device keeps its kind while it is listed, so the link is looked up once per
    // device instead of at every sample. Names no longer listed are forgotten.
    std::mutex blockLock_;
    std::map<std::string, bool, std::less<>> onHardware_;
};

}  // namespace norvo
