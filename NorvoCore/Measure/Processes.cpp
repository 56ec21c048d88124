#include "NorvoCore/Measure/Processes.hpp"

#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <cerrno>
#include <csignal>

namespace norvo::Processes {

std::set<int32_t> tree(const std::set<int32_t>& roots, const std::vector<ProcessSample>& samples) {
    std::map<int32_t, int32_t> parents;
    std::set<int32_t> present;  // a root that no sample has is dropped with its would-be children
    for (const auto& sample : samples) {
        parents.emplace(sample.pid, sample.ppid);
        if (roots.contains(sample.pid)) present.insert(sample.pid);
    }
    return GuestJobs::trees(present, parents);
}

std::optional<std::vector<uint8_t>> ps(const std::vector<std::string>& arguments, double timeout, Clock& clock) {
    Bounded::Result result = Bounded::run(ToolPaths::path("/bin/ps"), arguments, timeout, clock);
    if (result.pid == 0 || result.timedOut) return std::nullopt;
    return std::move(result.output);
}

bool alive(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

uint64_t startTime(int32_t pid) {
    if (pid <= 0) return 0;
    const auto stat = ProcFS::readStat(pid);
    return stat ? ProcFS::startMicroseconds(*stat).value_or(0) : 0;
}

StartTimes startTimes(const std::vector<int32_t>& pids) {
    StartTimes times;
    for (const int32_t pid : pids) {
        if (!times.contains(pid)) times.emplace(pid, startTime(pid));
    }
    return times;
}

bool anyStill(const StartTimes& times) {
    for (const auto& [pid, start] : times)
        if (start != 0 && startTime(pid) == start) return true;
    return false;
}

void killIfStill(const StartTimes& times, ProcessActions& actions) {
    for (const auto& [pid, start] : times)
        if (pid > 1 && start != 0 && startTime(pid) == start)
            actions.signal(pid, ProcessActions::Signal::kill, ProcessActions::Seen::startedAt(start));
}

}  // namespace norvo::Processes
