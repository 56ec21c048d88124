// The records that carry processes through the library: a process as read, the
// classifier's verdict, a process as the snapshot shows it, and one app's processes.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvo {

// One process as the process table reads it; lives only in memory.
struct ProcessReading {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    std::string name;       // the kernel's name; after details with a path, the path's last component
    std::string path;       // empty until details were read, and for other users' processes
    std::string arguments;  // joined by spaces, at most 400 characters plus "…"
    uint64_t startTime = 0; // whole seconds since 1970
    std::optional<uint64_t> cpuNanos;
    std::optional<uint64_t> footprintBytes;
    std::optional<uint64_t> residentBytes;
    std::optional<uint64_t> diskReadBytes;
    std::optional<uint64_t> diskWriteBytes;
    int32_t responsiblePid = 0;  // its own pid when unknown
    std::optional<int64_t> readyThreads;
};

enum class ProcessCategory { aiAgent, aiInfra, aiTask, userApp, system };

constexpr RawTable<ProcessCategory, 5> rawValues(ProcessCategory) {
    return {{{ProcessCategory::aiAgent, "ai_agent"},
             {ProcessCategory::aiInfra, "ai_infra"},
             {ProcessCategory::aiTask, "ai_task"},
             {ProcessCategory::userApp, "user_app"},
             {ProcessCategory::system, "system"}}};
}

// One process as the snapshot shows it, with its rates and category. Identity: pid.
struct ProcessSample {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::string name;
    std::string path;
    std::string arguments;
    double cpuPercent = 0;      // of one processor, one decimal
    uint64_t memoryBytes = 0;   // physical footprint, 0 when unknown
    ProcessCategory category = ProcessCategory::system;
    std::optional<std::string> appName;
    std::optional<uint64_t> realBytes;
    std::optional<uint64_t> privateBytes;
    std::optional<double> diskReadPerSec;
    std::optional<double> diskWritePerSec;
    std::optional<std::string> bundleID;
    std::optional<int32_t> agentPid;
    bool orphaned = false;
    std::optional<int64_t> readyThreads;

    int32_t id() const { return pid; }
    double diskIO() const { return diskReadPerSec.value_or(0) + diskWritePerSec.value_or(0); }
    // An agent may stop its own tasks, and anyone may stop a task whose agent is gone.
    bool killable(std::optional<int32_t> byAgent) const {
        if (category != ProcessCategory::aiTask) return false;
        return orphaned || (byAgent && agentPid && *agentPid == *byAgent);
    }

    NORVO_CODING(ProcessSample, pid, ppid, name, path, arguments, cpuPercent, memoryBytes, category, appName,
                 realBytes, privateBytes, diskReadPerSec, diskWritePerSec, bundleID, agentPid, orphaned, readyThreads)
};

// The processes of one app with their sums. Identity: bundlePath.
struct AppGroup {
    std::string name;
    std::string bundlePath;
    std::optional<std::string> bundleID;
    int32_t mainPid = 0;
    int64_t processCount = 0;
    double cpuPercent = 0;
    uint64_t memoryBytes = 0;
    ProcessCategory category = ProcessCategory::userApp;
    std::optional<uint64_t> realBytes;
    std::optional<uint64_t> privateBytes;  // only when every member was measured
    std::optional<double> diskPerSec;

    const std::string& id() const { return bundlePath; }

    NORVO_CODING(AppGroup, name, bundlePath, bundleID, mainPid, processCount, cpuPercent, memoryBytes, category,
                 realBytes, privateBytes, diskPerSec)
};

}  // namespace norvo
