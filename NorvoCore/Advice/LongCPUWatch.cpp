/*
 * Builds a fresh track table on every call from the old one and the new samples. A high sample
 * opens or extends a track, a dip longer than the allowed gap ends it, and a track old enough is
 * reported, even during a forgiven dip. Ages are differences between `now` values, so calls belong
 * in time order.
 */
#include "NorvoCore/Advice/LongCPUWatch.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>

namespace norvo {

std::vector<LongCPUProcess> LongCPUWatch::update(const std::vector<std::pair<std::string, ProcessSample>>& processes,
                                                 Date now) {
    std::map<std::string, Track> next;
    std::vector<LongCPUProcess> result;
    for (const auto& [key, sample] : processes) {
        std::optional<Track> track;
        if (const auto old = tracks.find(key); old != tracks.end()) track = old->second;
        // A share that is not a number compares false, so it counts as below.
        if (sample.cpuPercent >= threshold) {
            if (!track) track = Track{.since = now, .lastAbove = now};
            track->lastAbove = now;
            track->cpuSum += sample.cpuPercent;
            track->samples += 1;
        }
        if (!track) continue;
        // A dip of exactly 15 seconds still passes.
        if (now.since(track->lastAbove) > allowedGap) continue;
        next.insert_or_assign(key, *track);
        const double age = now.since(track->since);
        if (age >= reportAfter) {
            // Forgiven dips count towards the age but not the average: 90, 40, 100 averages 95.
            const double average = track->cpuSum / static_cast<double>(std::max<int64_t>(track->samples, 1));
            result.push_back({.pid = sample.pid,
                              .name = sample.name,
                              .category = sample.category,
                              .appName = sample.appName,
                              .agentPid = sample.agentPid,
                              .orphaned = sample.orphaned,
                              .averageCPU = roundHalfAway(average * 10) / 10,
                              .minutes = truncateToInt64(age / 60)});
        }
    }
    // Swapped in only after the loop, because the lookups above read the old table.
    tracks = std::move(next);
    std::stable_sort(result.begin(), result.end(),
                     [](const LongCPUProcess& a, const LongCPUProcess& b) { return a.minutes > b.minutes; });
    return result;
}

}  // namespace norvo
