/*
 * Derives values from the queue's records: a load figure from a snapshot, a ticket's sort key and
 * display values, the wait reason of a busy Mac, and whether a runner offer still holds. The
 * functions work on what they are given and store nothing, so absent inputs are settled here, by a
 * default or by an empty result.
 */
#include "NorvoCore/Simulators/QueueTicket.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"

#include <algorithm>
#include <cmath>

namespace norvo {

JobLoad JobLoad::reading(double cpuUsage, std::optional<double> performanceUsage,
                         std::optional<double> efficiencyUsage, LoadLevel level, std::string pressure,
                         uint64_t swapUsedBytes, const SimLedger* ledger) {
    const auto percent = [](std::optional<double> usage) -> std::optional<int64_t> {
        if (!usage || !std::isfinite(*usage)) return std::nullopt;
        // A use of 0.125 becomes 12.5 and is kept as 13.
        return roundToInt64(*usage * 100);
    };
    JobLoad load;
    load.cpu = percent(cpuUsage).value_or(0);
    load.performance = percent(performanceUsage);
    load.efficiency = percent(efficiencyUsage);
    load.level = std::string(rawValue(level));
    load.pressure = std::move(pressure);
    // Dividing before the cast keeps even the largest unsigned byte count within the signed range.
    load.swapMB = static_cast<int64_t>(swapUsedBytes / 1'048'576);
    if (ledger) {
        load.simulators = static_cast<int64_t>(ledger->devices.size());
        load.outsideSimulators = static_cast<int64_t>(ledger->outside().size());
    }
    return load;
}

// A rank shares the scale of creation seconds, so tickets with and without one can be compared in
// a single sort.
double QueueTicket::order() const { return rank ? *rank : created.secondsSince1970; }

bool QueueTicket::needsSimulator() const {
    return needs && std::find(needs->begin(), needs->end(), "simulator") != needs->end();
}

std::string QueueTicket::project() const { return lastComponent(folder); }

std::optional<int64_t> QueueTicket::silentMinutes() const {
    if (!silentSeconds) return std::nullopt;
    return *silentSeconds / 60;
}

// The count appears only in the first two texts: 1 gives "1 job running", 0 gives "0 jobs
// running". Unknown codes, like `load` itself, end at the last line.
std::string WaitReason::english(std::string_view code, std::optional<int64_t> count) {
    const int64_t number = count.value_or(0);
    const std::string plural = number == 1 ? "" : "s";
    if (code == running) return std::to_string(number) + " job" + plural + " running";
    if (code == outsideSimulators) return std::to_string(number) + " simulator" + plural + " outside the queue";
    if (code == settling) return "the job just started has not shown in the load yet";
    if (code == cpu) return "the CPU is full";
    if (code == thermal) return "the Mac is hot";
    if (code == memory) return "memory is short";
    if (code == disk) return "the disk is almost full";
    if (code == simulatorService) return "the simulator service is not responding";
    if (code == simulatorCap) return "the limit of simulator jobs is reached";
    return "the Mac is busy";
}

// The order of the tests sets the priority, not the order of the reasons: with both a CPU and a
// memory pressure reason the answer is `memory`. The match is a case-sensitive substring search,
// so reworded assessment texts would fall through to `load`.
std::string_view WaitReason::ofLoad(const Assessment& assessment) {
    const auto any = [&](std::initializer_list<std::string_view> phrases) {
        return std::any_of(assessment.reasons.begin(), assessment.reasons.end(), [&](const std::string& reason) {
            return std::any_of(phrases.begin(), phrases.end(),
                               [&](std::string_view phrase) { return reason.find(phrase) != std::string::npos; });
        });
    };
    if (any({"memory pressure"})) return memory;
    if (any({"disk almost full", "boot disk low"})) return disk;
    if (any({"thermal state critical", "thermal state serious"})) return thermal;
    if (any({"CPU"})) return cpu;
    return load;
}

bool RunnerOffer::isFree(Date now) const { return free && now.since(seen) <= staleAfter; }

std::optional<Capacity> Capacity::of(const Assessment& assessment) {
    // Both figures are required, so an unknown one is not mistaken for zero free.
    if (!assessment.freeCores || !assessment.freeMemoryBytes) return std::nullopt;
    return Capacity{*assessment.freeCores, *assessment.freeMemoryBytes};
}

}  // namespace norvo
