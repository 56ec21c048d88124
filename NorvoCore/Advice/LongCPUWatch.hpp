// Processes that have kept at least 80 % of one core, short dips forgiven, for five
// minutes or more. The sampler owns one watch and feeds it every process of every
// sample; the tracks live in memory only.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

// One process reported as busy for minutes. Identity: pid.
struct LongCPUProcess {
    int32_t pid = 0;
    std::string name{};
    ProcessCategory category = ProcessCategory::system;
    std::optional<std::string> appName{};
    std::optional<int32_t> agentPid{};
    bool orphaned = false;
    double averageCPU = 0;  // mean share over the high updates, percent of one core, one decimal
    int64_t minutes = 0;    // whole minutes since the track opened

    int32_t id() const { return pid; }

    bool operator==(const LongCPUProcess&) const = default;
    NORVO_CODING(LongCPUProcess, pid, name, category, appName, agentPid, orphaned, averageCPU, minutes)
};

struct LongCPUWatch {
    struct Track {
        Date since{};      // the first update of the current high stretch
        Date lastAbove{};  // the last update at or above the threshold
        double cpuSum = 0;
        int64_t samples = 0;

        bool operator==(const Track&) const = default;
    };

    static constexpr double threshold = 80.0;   // percent of one core
    static constexpr double allowedGap = 15.0;  // seconds below the threshold that are forgiven
    static constexpr double reportAfter = 300.0;

    std::map<std::string, Track> tracks;  // by process key

    // Takes every process of one sample with its process key and gives the processes to
    // report, most minutes first (equal minutes in input order). Processes missing from
    // the input lose their tracks.
    std::vector<LongCPUProcess> update(const std::vector<std::pair<std::string, ProcessSample>>& processes, Date now);
};

}  // namespace norvo
