/*
 * Stops simulators in two ways: by running simctl and turning its outcome into a message, or by
 * killing processes picked from a process table. The forced way chooses and orders its targets
 * from one read, signals them, then reads afresh until none match or the wait runs out. One filter
 * on uid and path decides both what is killed and what still counts as left.
 */
#include "NorvoCore/Workload/Simulators.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <unistd.h>

namespace norvo::Simulators {
namespace {

constexpr double tableDeadline = 2;
constexpr double lookInterval = 0.5;
constexpr std::size_t failureCharacters = 200;

// Text that is all white returns early, because substr would throw on a start of npos. For " ab\n"
// first is 1 and last is 2, so two characters are kept.
std::string trimmedWhite(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(white);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Shutdown shutDownAll(double timeout, Clock& clock) {
    const Bounded::Result result =
        Bounded::run(ToolPaths::path("/usr/bin/xcrun"), {"simctl", "shutdown", "all"}, timeout, clock);
    // A pid of 0 is taken as a program that never started, so this is tested before the timeout
    // and the status.
    if (result.pid == 0) return {false, "xcrun not available: " + result.startFailure};
    if (result.timedOut) {
        return {false, "simctl shutdown all did not finish in " + std::to_string(truncateToInt64(timeout)) +
                           " s; a restart frees a hung simulator"};
    }
    if (result.status == 0) return {true, "simctl shutdown all: done"};
    std::string output(result.output.begin(), result.output.end());
    output.append(result.errors.begin(), result.errors.end());
    // Trimming comes before the cut, so leading blanks use up none of the 200 characters.
    return {false, "simctl shutdown all failed: " + characterPrefix(trimmedWhite(decodingUTF8(output)), failureCharacters)};
}

std::vector<int32_t> devicePids(const std::map<int32_t, ProcessReading>& table, uint32_t uid) {
    std::vector<int32_t> pids;
    // The map is ordered by pid, so the result ascends without a sort.
    for (const auto& [pid, reading] : table)
        if (reading.uid == uid && reading.path.find("/CoreSimulator/") != std::string::npos) pids.push_back(pid);
    return pids;
}

ForceStop forceStopDevices(double wait, Clock& clock, ProcessTable& table, ProcessActions& actions) {
    const uint32_t uid = ::getuid();
    const auto readings = table.read(tableDeadline);
    const auto found = devicePids(readings, uid);
    if (found.empty()) return {0, 0};

    // The simulators' own launchd first, so that it does not start the others again.
    std::vector<int32_t> order;
    // Two passes keep ascending order within each group: pids 10, 20, 30 with 20 as launchd_sim
    // become 20, 10, 30.
    for (const int32_t pid : found)
        if (readings.at(pid).name == "launchd_sim") order.push_back(pid);
    for (const int32_t pid : found)
        if (readings.at(pid).name != "launchd_sim") order.push_back(pid);
    // Each only while the pid names the process of the table.
    for (const int32_t pid : order) {
        const auto seen = ProcessActions::Seen::startedInSecond(readings.at(pid).startTime);
        actions.signal(pid, ProcessActions::Signal::kill, seen);
    }

    const double deadline = clock.uptime() + wait;
    int64_t left = 0;
    // The sleep comes first, so even a wait of 0 gives one look after half a second. Each look
    // counts every match in a fresh table, including processes started since the kill.
    do {
        clock.sleep(lookInterval);
        left = static_cast<int64_t>(devicePids(table.read(tableDeadline), uid).size());
    } while (left > 0 && clock.uptime() < deadline);
    return {static_cast<int64_t>(found.size()), left};
}

}  // namespace norvo::Simulators
