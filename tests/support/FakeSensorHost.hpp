// Sensor readings whose every answer is set by the test.
#pragma once
#include "NorvoCore/Platform/SensorHost.hpp"

namespace norvo::testing {

// Each override returns the public field behind it unchanged, so a test can alter a reading
// between two calls. The lists start present but empty; setting one to nullopt makes that whole
// query fail, while a nullopt element stands for a single entry without a reading.
class FakeSensorHost final : public SensorHost {
public:
    std::optional<std::vector<std::optional<BlockStatistics>>> drivers = std::vector<std::optional<BlockStatistics>>{};
    std::optional<std::vector<std::optional<int64_t>>> accelerators = std::vector<std::optional<int64_t>>{};
    std::optional<std::vector<TemperatureSensor>> sensors = std::vector<TemperatureSensor>{};
    std::string version = "Test OS 1.0";

    std::optional<std::vector<std::optional<BlockStatistics>>> blockStorage() override { return drivers; }
    std::optional<std::vector<std::optional<int64_t>>> acceleratorUtilization() override { return accelerators; }
    std::optional<std::vector<TemperatureSensor>> temperatureSensors() override { return sensors; }
    std::string operatingSystemVersion() override { return version; }

    // Needs `sensors` to hold a list, since the arrow does not check for nullopt.
    void addSensor(const std::string& product, double celsius) { sensors->push_back({product, celsius}); }
};

}  // namespace norvo::testing
