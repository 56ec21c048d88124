// The capacity answer AI agents and front ends get: how loaded the machine is, why,
// and how much heavy work to run now.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

enum class LoadLevel { ok, busy, overloaded, critical };

constexpr RawTable<LoadLevel, 4> rawValues(LoadLevel) {
    return {{{LoadLevel::ok, "ok"}, {LoadLevel::busy, "busy"}, {LoadLevel::overloaded, "overloaded"},
             {LoadLevel::critical, "critical"}}};
}

// Every ordering of levels goes through this one table.
constexpr int64_t rank(LoadLevel level) {
    constexpr std::array<std::pair<LoadLevel, int64_t>, 4> ranks{
        {{LoadLevel::ok, 0}, {LoadLevel::busy, 1}, {LoadLevel::overloaded, 2}, {LoadLevel::critical, 3}}};
    for (const auto& [item, number] : ranks)
        if (item == level) return number;
    return 0;
}

// Declared one by one so that they, not the enumeration's built-in order, decide.
constexpr bool operator<(LoadLevel a, LoadLevel b) { return rank(a) < rank(b); }
constexpr bool operator>(LoadLevel a, LoadLevel b) { return rank(a) > rank(b); }
constexpr bool operator<=(LoadLevel a, LoadLevel b) { return rank(a) <= rank(b); }
constexpr bool operator>=(LoadLevel a, LoadLevel b) { return rank(a) >= rank(b); }

struct Assessment {
    LoadLevel level = LoadLevel::ok;
    std::vector<std::string> reasons;    // detailed English, one per rule that fired
    std::vector<std::string> reasonsRu;  // short Russian, same order
    std::optional<std::vector<std::string>> reasonsHe;
    std::optional<std::vector<std::string>> reasonsEn;
    int64_t recommendedParallelJobs = 0;
    int64_t recommendedBuildThreads = 1;
    std::vector<std::string> advice;
    std::vector<AppGroup> quitCandidates;
    std::vector<ProcessSample> heavyAITasks;
    std::vector<std::string> hungProcesses;
    std::optional<int64_t> admissionSlots;
    std::optional<double> freeCores;
    std::optional<double> freeMemoryBytes;

    NORVO_CODING(Assessment, level, reasons, reasonsRu, reasonsHe, reasonsEn, recommendedParallelJobs,
                 recommendedBuildThreads, advice, quitCandidates, heavyAITasks, hungProcesses, admissionSlots,
                 freeCores, freeMemoryBytes)
};

}  // namespace norvo
