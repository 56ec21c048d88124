// The machine's health as one score from 0 to 100 with the reasons that lowered it, in
// English, Russian and Hebrew. A pure function of one sample's readings.
#pragma once
#include "NorvoCore/Advice/LongCPUWatch.hpp"
#include "NorvoCore/Advice/ZombieReport.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct Health {
    struct Deduction {
        int64_t points = 0;  // at least 1
        std::string reason{};
        std::string reasonRu{};
        std::optional<std::string> reasonHe{};

        bool operator==(const Deduction&) const = default;
        NORVO_CODING(Deduction, points, reason, reasonRu, reasonHe)
    };

    int64_t score = 100;                 // 100 less every deduction, never below 0
    std::vector<Deduction> deductions{};   // most points first, equal points in rule order

    // Never fails; absent inputs leave their rules out.
    static Health assess(const SystemMetrics& metrics, int64_t hung, const std::optional<SensorReport>& sensors,
                         const std::optional<ZombieReport>& zombies, const std::vector<LongCPUProcess>& longCPU);

    bool operator==(const Health&) const = default;
    NORVO_CODING(Health, score, deductions)
};

}  // namespace norvo
