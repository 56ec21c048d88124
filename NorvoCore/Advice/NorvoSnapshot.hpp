// The monitor's picture of the machine at one moment, and the whole content of the
// store's status file. Five fields are always there; the rest are written only when
// present, and one that is present but malformed fails the whole record.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/MonitorExtras.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Snapshot/Assessment.hpp"
#include "NorvoCore/Snapshot/Health.hpp"
#include "NorvoCore/Snapshot/LongCPUWatch.hpp"
#include "NorvoCore/Snapshot/ZombieReport.hpp"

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

}  // namespace norvo
