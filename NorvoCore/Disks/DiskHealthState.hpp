// What the monitor remembers of each disk's health between snapshots, and the changes
// worth telling: a disk first seen in a state other than ok, a worse level, a wear step
// crossed, error counters that grew (at most once per 6 hours). A level goes down only
// after 7 days of better readings without a break.
#pragma once
#include "NorvoCore/Disks/DiskVerdict.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct DiskHealthEvent {
    // One counter that grew.
    struct Change {
        DiskVerdict::Counter counter = DiskVerdict::Counter::reallocated;
        uint64_t from = 0;
        uint64_t to = 0;

        bool operator==(const Change&) const = default;
    };

    DiskVerdict disk;
    std::vector<Change> grown;          // in counter order
    std::optional<int64_t> wearCrossed;  // the wear step newly reached

    bool operator==(const DiskHealthEvent&) const = default;
};

struct DiskHealthState {
    // What is remembered of one disk.
    struct Disk {
        DiskLevel level = DiskLevel::ok;      // raises at once, lowers only after `betterAfter`
        std::map<std::string, uint64_t> counts;  // by counter text
        int64_t wearStep = 0;                 // the highest step ever reached
        std::optional<Date> told;             // when the owner was last told
        std::optional<Date> betterSince;      // start of the current run of better readings

        bool operator==(const Disk&) const = default;

        NORVO_CODING(Disk, level, counts, wearStep, told, betterSince)
    };

    static constexpr double countersEvery = 21600.0;
    static constexpr double betterAfter = 604800.0;
    static constexpr std::string_view file = "disk-health.json";
    static constexpr std::string_view appFile = "disk-health-mac.json";

    std::map<std::string, Disk> disks;  // by verdict id

    // Merges one snapshot's verdicts and gives the events to tell, in verdict order.
    std::vector<DiskHealthEvent> update(const std::vector<DiskVerdict>& verdicts, Date now);

    // The state kept under `name` in the store folder; empty on any failure.
    static DiskHealthState load(std::string_view name, const std::filesystem::path& store = NorvoStore::root());
    // Replaces that file atomically; failures are dropped.
    void save(std::string_view name, const std::filesystem::path& store = NorvoStore::root()) const;

    bool operator==(const DiskHealthState&) const = default;

    NORVO_CODING(DiskHealthState, disks)
};

}  // namespace norvo
