// The machine as a whole, as the kernel reports it: per-processor ticks, virtual-memory
// page counts, named system values, load averages, uptime, thermal state, the power
// profile and the mounted volumes. The seam returns raw shapes only; every figure made
// from them is computed by the library's own code, so tests drive it with a fake.
#pragma once
#include "NorvoCore/Platform/ReadingPass.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class SystemHost : public PassHost {
public:
    // One processor's cumulative ticks.
    struct ProcessorTicks {
        uint64_t user = 0;
        uint64_t system = 0;
        uint64_t idle = 0;
        uint64_t nice = 0;
    };

    // Page counts of the virtual-memory system, and the cumulative pages swapped out.
    struct VMCounts {
        uint64_t pageSize = 0;
        uint64_t free = 0;
        uint64_t active = 0;
        uint64_t inactive = 0;
        uint64_t wired = 0;
        uint64_t compressor = 0;  // pages occupied by compressed memory
        uint64_t purgeable = 0;
        uint64_t external = 0;    // file-backed
        uint64_t internal = 0;    // anonymous
        uint64_t speculative = 0;
        uint64_t swapOuts = 0;
    };

    // What the system knows of one mounted volume; each value may be unknown.
    struct VolumeValues {
        std::optional<std::string> name = std::nullopt;
        std::optional<int64_t> totalCapacity = std::nullopt;
        std::optional<int64_t> availableForImportantUsage = std::nullopt;
        std::optional<int64_t> availableCapacity = std::nullopt;
        std::optional<bool> isLocal = std::nullopt;
        std::optional<bool> isReadOnly = std::nullopt;
        std::optional<bool> isInternal = std::nullopt;        // on a device inside the machine
        std::optional<bool> isRootFileSystem = std::nullopt;
        std::optional<std::string> formatDescription = std::nullopt;  // for people ("ext4")
        std::optional<std::string> fileSystemType = std::nullopt;     // the system's own name ("ext4")
    };

    // A listed volume with its values read in the same pass; no values when reading failed.
    struct VolumeEntry {
        std::string path;
        std::optional<VolumeValues> values = std::nullopt;
    };

    virtual ~SystemHost() = default;

    // Every processor in the order the rest of the library expects (efficiency cores
    // first where the machine has them); absent when the counters cannot be read.
    virtual std::optional<std::vector<ProcessorTicks>> processorTicks() = 0;
    virtual std::optional<VMCounts> vmStatistics() = 0;
    // A named system value as the kernel hands it out: an integer as 4 or 8 bytes in
    // native order, a text as bytes ending in NUL, a record as its bytes. Absent for a
    // name the system does not know or cannot read.
    virtual std::optional<std::vector<uint8_t>> namedValue(std::string_view name) = 0;
    // 1, 5 and 15 minutes; a slot that cannot be read stays 0.
    virtual std::array<double, 3> loadAverages() = 0;
    virtual int64_t activeProcessorCount() = 0;
    virtual uint64_t physicalMemory() = 0;
    // Seconds since boot on a monotonic clock.
    virtual double uptime() = 0;
    // 0 nominal, 1 fair, 2 serious, 3 critical; any other value when unknown.
    virtual int64_t thermalState() = 0;
    virtual bool lowPowerMode() = 0;
    // The mounted volumes worth showing, in the system's order; absent when the system
    // gives no list.
    virtual std::optional<std::vector<VolumeEntry>> mountedVolumes() = 0;
    virtual std::optional<VolumeValues> volumeValues(const std::string& path) = 0;

    // This machine.
    static SystemHost& live();
};

}  // namespace norvo
