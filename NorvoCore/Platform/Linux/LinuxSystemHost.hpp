// The machine seen through Linux's /proc, /sys and /dev. The folders are parameters so
// that tests can lay out small copies of them; the live host uses the real ones.
#pragma once
#include "NorvoCore/Platform/Linux/PassMemo.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace norvo {

class LinuxSystemHost final : public SystemHost {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
        std::filesystem::path dev = "/dev";
    };

    LinuxSystemHost() = default;
    explicit LinuxSystemHost(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::vector<ProcessorTicks>> processorTicks() override;
    std::optional<VMCounts> vmStatistics() override;
    std::optional<std::vector<uint8_t>> namedValue(std::string_view name) override;
    std::array<double, 3> loadAverages() override;
    int64_t activeProcessorCount() override;
    uint64_t physicalMemory() override;
    double uptime() override;
    int64_t thermalState() override;
    bool lowPowerMode() override;
    std::optional<std::vector<VolumeEntry>> mountedVolumes() override;
    std::optional<VolumeValues> volumeValues(const std::string& path) override;
    void beginPass() override;
    void endPass() override;

    // The memory-pressure level of the kernel's pressure-stall figures ("some" and
    // "full" lines of the memory pressure file): 1 normal, 2 warning, 4 critical.
    static int32_t pressureLevel(std::string_view pressureFile);

    // A processor list as the kernel writes it ("0-3,8,10-11").
    static std::set<int64_t> processorList(std::string_view text);

private:
    struct Level {
        std::string name;
        int64_t cores = 0;
        std::set<int64_t> processors;
    };
    std::vector<Level> performanceLevels() const;
    std::optional<std::vector<uint8_t>> readNamedValue(std::string_view name);

    // The text of a kernel file under the proc root ("meminfo", "vmstat", "stat"): kept
    // for the open pass, so that the several figures of one sample come from one read.
    std::optional<std::string> procFile(std::string_view name);

    Roots roots_;
    PassMemo<std::optional<std::string>> passFiles_;
    // The machine's model and processor name, which cannot change while it runs, kept
    // once read: the processor file is costly to make on a machine with many processors.
    std::mutex fixedLock_;
    std::map<std::string, std::vector<uint8_t>, std::less<>> fixed_;

public:
    // What the mounted volumes' devices say of them that cannot change while the mounts
    // and the disk labels stay as they are: the label by mount source, and whether the
    // disk is internal by "major:minor" and source. Kept for as long as the mount table
    // reads the same and the label folder was not changed, so that a monitor does not
    // walk the device links of every volume at every sample; capacities are read afresh.
    struct VolumeFacts {
        std::string mounts;               // the mount table they hold for
        std::optional<int64_t> labelsAt;  // modification time of the label folder, ns
        std::map<std::string, std::optional<std::string>> labels;
        std::map<std::string, std::optional<bool>> internal;
    };

private:
    std::mutex volumesLock_;
    VolumeFacts volumeFacts_;
};

}  // namespace norvo
