// The hardware readings behind the sensor report that the system registry gives out:
// the statistics of each block-storage driver, the utilisation each graphics
// accelerator reports, the temperature sensors of the machine, and the operating
// system's own version text. Raw shapes only; the sums, maxima, filters and means are
// the library's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class SensorHost {
public:
    // One block-storage driver's "Statistics"; absent values count as 0.
    struct BlockStatistics {
        std::optional<uint64_t> bytesRead;
        std::optional<uint64_t> bytesWritten;
    };

    // One temperature sensor: its product name and its current reading, each absent
    // when the sensor does not give it.
    struct TemperatureSensor {
        std::optional<std::string> product;
        std::optional<double> celsius;
    };

    virtual ~SensorHost() = default;

    // Every block-storage driver, one entry each (absent statistics when a driver has
    // none); absent when the drivers cannot be listed.
    virtual std::optional<std::vector<std::optional<BlockStatistics>>> blockStorage() = 0;
    // Every graphics accelerator's utilisation in percent (absent when it reports
    // none); absent when the accelerators cannot be listed.
    virtual std::optional<std::vector<std::optional<int64_t>>> acceleratorUtilization() = 0;
    // Every temperature sensor; absent when the sensors cannot be reached at all.
    virtual std::optional<std::vector<TemperatureSensor>> temperatureSensors() = 0;
    // The system's human-readable version text.
    virtual std::string operatingSystemVersion() = 0;

    // This machine.
    static SensorHost& live();
};

}  // namespace norvo
