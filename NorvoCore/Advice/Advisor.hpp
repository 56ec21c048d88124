// Turns one sample of the machine into the capacity assessment that AI agents read
// before heavy work. Pure: reads only its arguments.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvo::Advisor {

// `hung`: names of the processes hung in the kernel. `config`: only `neverSuggest` is
// read. `slotCeiling`: the owner's ceiling on parallel agent jobs. `runningJobs`: agent
// jobs running now.
Assessment assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                  const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                  const NorvoConfig& config, int64_t slotCeiling, int64_t runningJobs);

// How many heavy jobs and build threads to run at a level, with the spare figures
// behind them.
struct JobAdvice {
    int64_t parallelJobs = 0;
    int64_t buildThreads = 1;
    double freeCores = 0;
    double freeMemoryBytes = 0;
};
JobAdvice recommendJobs(LoadLevel level, const SystemMetrics& metrics, int64_t slotCeiling, int64_t runningJobs);

// The share of the machine a process or app takes; larger is heavier.
double impact(double cpuPercent, uint64_t memoryBytes, const SystemMetrics& metrics);

// 0.934 → "93%".
std::string percentText(double fraction);
// "512 MB" below 1 GiB, "1.4 GB" from there on.
std::string sizeText(uint64_t bytes);
// "Mail (31.0% CPU, 1.4 GB)".
std::string appLine(const AppGroup& app);

}  // namespace norvo::Advisor
