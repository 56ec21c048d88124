// The monitor's picture of the machine at one moment, and the whole content of the
// store's status file. Five fields are always there; the rest are written only when
// present, and one that is present but malformed fails the whole record. With the
// store's operations on the status file and the test whether the monitor app is alive.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Advice/Health.hpp"
#include "NorvoCore/Advice/LongCPUWatch.hpp"
#include "NorvoCore/Advice/ZombieReport.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/MonitorExtras.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace norvo {

struct NorvoSnapshot {
    SystemMetrics metrics{};  // its timestamp is the time of the snapshot
    Assessment assessment{};
    std::vector<ProcessSample> processes{};
    std::vector<AppGroup> apps{};
    std::vector<ProcessSample> aiTasks{};
    std::optional<SensorReport> sensors{};
    std::optional<Health> health{};
    std::optional<ZombieReport> zombies{};
    std::optional<std::vector<LongCPUProcess>> longCPU{};
    std::optional<MonitorExtras> extras{};  // set by a front end that gathers the extras

    NORVO_CODING(NorvoSnapshot, metrics, assessment, processes, apps, aiTasks, sensors, health, zombies, longCPU,
                 extras)
};

namespace NorvoStore {

    // Writes the snapshot as "status.json"; failures are swallowed.
    void saveStatus(const NorvoSnapshot& snapshot, const std::filesystem::path& store = root());
    // The snapshot of "status.json" when it was measured at most `maxAge` seconds ago (a
    // stamp in the future counts as fresh); nothing when the file is missing,
    // undecodable or older.
    std::optional<NorvoSnapshot> loadStatus(double maxAge, const Clock& clock = SystemClock::shared(),
                                            const std::filesystem::path& store = root());

    // Where `monitorAlive` looks for a running monitor: every pid, and each one's basic
    // record (its name and owner). `system()` reads the kernel's process files.
    struct ProcessList {
        std::function<std::vector<int32_t>()> allPids;
        std::function<std::optional<ProcessReading>(int32_t)> basic;
        static ProcessList system();
    };

    // True when the status file was measured at most 20 seconds ago, or else when a
    // process of the current user named "Kestu Norvo" or "Kestu Velsar" runs.
    bool monitorAlive(const Clock& clock = SystemClock::shared(), const std::filesystem::path& store = root(),
                      const ProcessList& processes = ProcessList::system());

}  // namespace NorvoStore

}  // namespace norvo
