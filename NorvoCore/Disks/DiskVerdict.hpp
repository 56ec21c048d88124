// The health verdict on one disk, from its SMART data: NVMe drives (`DriveHealth`) and
// external SATA disks (`HDDHealth`). Pure functions of their input.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/DriveHealth.hpp"
#include "NorvoCore/Measure/HDDHealth.hpp"
#include "NorvoCore/Measure/MonitorExtras.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

// Declared in order of severity, which is their order: ok < watch < fail.
enum class DiskLevel { ok, watch, fail };

constexpr RawTable<DiskLevel, 3> rawValues(DiskLevel) {
    return {{{DiskLevel::ok, "ok"}, {DiskLevel::watch, "watch"}, {DiskLevel::fail, "fail"}}};
}

// Why a verdict is not ok.
enum class DiskReason {
    smart,       // SATA: the disk's own self-assessment reports failure
    unreadable,  // SATA: pending or uncorrectable sectors
    sectors,     // SATA: reallocated sectors
    media,       // NVMe: media and data integrity errors
    critical,    // NVMe: a critical-warning bit is set
    spare,       // NVMe: available spare is low
    wear,        // NVMe: percentage used has reached 80
};

constexpr RawTable<DiskReason, 7> rawValues(DiskReason) {
    return {{{DiskReason::smart, "smart"},
             {DiskReason::unreadable, "unreadable"},
             {DiskReason::sectors, "sectors"},
             {DiskReason::media, "media"},
             {DiskReason::critical, "critical"},
             {DiskReason::spare, "spare"},
             {DiskReason::wear, "wear"}}};
}

struct DiskVerdict {
    // An error counter of a disk.
    enum class Counter { reallocated, pending, uncorrectable, media };

    static constexpr uint64_t absurdSectors = 65535;
    static constexpr uint64_t absurdMediaErrors = 4294967296ull;
    static constexpr std::array<int64_t, 3> wearSteps{80, 90, 100};
    static constexpr std::array<Counter, 4> allCounters{Counter::reallocated, Counter::pending, Counter::uncorrectable,
                                                        Counter::media};

    std::string id;  // "ssd:<serial or name>" or "hdd:<reading id>"
    std::string name;
    bool isSSD = false;
    std::optional<DiskLevel> level;   // now, with passing conditions; absent when not judged
    std::optional<DiskLevel> steady;  // without passing conditions: what the stored state compares
    std::optional<DiskReason> reason;
    std::map<Counter, uint64_t> counts;
    bool complete = false;  // every value the rules look at was readable
    bool smartFailed = false;
    std::optional<int64_t> spare;
    std::optional<int64_t> wear;

    DiskVerdict() = default;
    explicit DiskVerdict(const DriveHealth& ssd);
    explicit DiskVerdict(const HDDHealth& hdd);

    // The verdicts of the extras' NVMe drives, then of their SATA disks.
    static std::vector<DiskVerdict> all(const std::optional<MonitorExtras>& extras);

    // The highest wear step reached, else 0.
    int64_t wearStep() const;
    // The counters as (counter text, value).
    std::vector<std::pair<std::string, uint64_t>> counterPairs() const;

    bool operator==(const DiskVerdict&) const = default;
};

constexpr RawTable<DiskVerdict::Counter, 4> rawValues(DiskVerdict::Counter) {
    return {{{DiskVerdict::Counter::reallocated, "reallocated"},
             {DiskVerdict::Counter::pending, "pending"},
             {DiskVerdict::Counter::uncorrectable, "uncorrectable"},
             {DiskVerdict::Counter::media, "media"}}};
}

}  // namespace norvo
