// The machine as a whole: processor use, load, memory, swap, memory pressure, thermal
// state, Low Power Mode and the local volumes. A `SystemReading` is a cheap raw reading
// of cumulative counters; `SystemMetrics::between` turns two of them into rates and
// reads the instantaneous values at that moment.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// The numbers of performance and efficiency processors of this machine.
struct CoreClusters {
    int64_t performance = 1;
    int64_t efficiency = 0;

    struct Level {
        std::string name;
        int64_t cores = 0;
    };

    // Computed once per process, safely when first asked from several threads.
    static const CoreClusters& current();
    static CoreClusters from(const std::vector<Level>& levels, int64_t logical);
    static CoreClusters read(SystemHost& host);
    static Level level(SystemHost& host, int64_t index);

    friend bool operator==(const CoreClusters&, const CoreClusters&) = default;
};

// One raw reading of cumulative counters; kept in memory by its caller.
struct SystemReading {
    struct Core {
        uint64_t busy = 0;
        uint64_t total = 0;
        friend bool operator==(const Core&, const Core&) = default;
    };

    double time = 0;           // seconds since boot
    uint64_t busyTicks = 0;    // user + system + nice, all processors
    uint64_t totalTicks = 0;   // busy + idle, all processors
    uint64_t userTicks = 0;    // user + nice
    uint64_t systemTicks = 0;
    std::vector<Core> cores;   // per processor
    uint64_t swapOuts = 0;     // pages swapped out since boot

    // Never fails: unreadable counters come back as zeros.
    static SystemReading now();
    static SystemReading now(SystemHost& host);
};

struct SystemMetrics {
    using VMCounts = SystemHost::VMCounts;

    struct CPU {
        double usage = 0;  // busy share of all ticks between the readings, 0 to 1
        int64_t logicalCores = 0;
        int64_t performanceCores = 0;
        int64_t efficiencyCores = 0;
        double loadAverage1m = 0;
        double loadAverage5m = 0;
        double freeCores = 0;  // (1 - usage) × logicalCores
        std::optional<double> user;
        std::optional<double> system;
        std::optional<std::vector<double>> cores;
        std::optional<double> loadAverage15m;

        // Mean use of the first `efficiencyCores` processors.
        std::optional<double> efficiencyUsage() const;
        // Mean use of the processors after the efficiency ones.
        std::optional<double> performanceUsage() const;

        NORVO_CODING(CPU, usage, logicalCores, performanceCores, efficiencyCores, loadAverage1m, loadAverage5m,
                     freeCores, user, system, cores, loadAverage15m)
    };

    struct Memory {  // bytes
        uint64_t totalBytes = 0;
        uint64_t usedBytes = 0;
        uint64_t appBytes = 0;
        uint64_t wiredBytes = 0;
        uint64_t compressedBytes = 0;
        uint64_t cachedBytes = 0;
        uint64_t availableBytes = 0;
        std::string pressure = "normal";  // "normal", "warning" or "critical"
        uint64_t swapUsedBytes = 0;
        uint64_t swapTotalBytes = 0;
        double swapOutsPerSecond = 0;

        NORVO_CODING(Memory, totalBytes, usedBytes, appBytes, wiredBytes, compressedBytes, cachedBytes,
                     availableBytes, pressure, swapUsedBytes, swapTotalBytes, swapOutsPerSecond)
    };

    struct Volume {
        std::string path;  // the mount point
        std::string name;
        int64_t totalBytes = 0;
        int64_t freeBytes = 0;

        NORVO_CODING(Volume, path, name, totalBytes, freeBytes)
    };

    Date timestamp;
    double sampleSeconds = 0.001;
    CPU cpu;
    Memory memory;
    std::vector<Volume> volumes;
    std::string thermalState = "unknown";  // "nominal", "fair", "serious", "critical" or "unknown"
    bool lowPowerMode = false;

    // The volume mounted at "/", else the first volume.
    std::optional<Volume> bootVolume() const;

    // `previous` is the older reading; the same reading twice is allowed.
    static SystemMetrics between(const SystemReading& previous, const SystemReading& current);
    static SystemMetrics between(const SystemReading& previous, const SystemReading& current, SystemHost& host,
                                 const Clock& clock, const CoreClusters& clusters);

    static std::optional<VMCounts> vmStatistics(SystemHost& host);
    static std::vector<double> coreUsage(const std::vector<SystemReading::Core>& previous,
                                         const std::vector<SystemReading::Core>& current);
    static std::vector<Volume> mountedVolumes(SystemHost& host);
    static std::optional<int64_t> sysctlInt(SystemHost& host, std::string_view name);
    static std::optional<std::string> sysctlString(SystemHost& host, std::string_view name);

    NORVO_CODING(SystemMetrics, timestamp, sampleSeconds, cpu, memory, volumes, thermalState, lowPowerMode)
};

}  // namespace norvo
