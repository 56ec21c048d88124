/*
 * Compares each disk's steady verdict with a remembered baseline, picks the changes worth telling
 * and moves the baseline on. Worse readings raise it at once, except counter growth still waiting
 * to be told; better ones lower it only after a lasting run. `update` changes memory alone, so the
 * state must be saved afterwards or the next load tells the same events again.
 */
#include "NorvoCore/Disks/DiskHealthState.hpp"

#include <algorithm>

namespace norvo {

std::vector<DiskHealthEvent> DiskHealthState::update(const std::vector<DiskVerdict>& verdicts, Date now) {
    std::vector<DiskHealthEvent> events;
    for (const auto& verdict : verdicts) {
        if (!verdict.steady) continue;  // nothing to judge by
        const DiskLevel steady = *verdict.steady;
        std::map<std::string, uint64_t> newCounts;
        for (const auto& [text, value] : verdict.counterPairs()) newCounts[text] = value;
        const int64_t step = verdict.wearStep();

        const auto found = disks.find(verdict.id);
        if (found == disks.end()) {
            Disk disk;
            disk.level = steady;
            disk.counts = newCounts;
            disk.wearStep = step;
            // A first reading has no older counts to compare, so only its level raises an event; a
            // wear step above 0 on an ok disk is stored untold.
            if (steady != DiskLevel::ok) disk.told = now;
            disks.emplace(verdict.id, std::move(disk));
            if (steady != DiskLevel::ok)
                events.push_back({verdict, {}, step > 0 ? std::optional<int64_t>(step) : std::nullopt});
            continue;
        }

        Disk& stored = found->second;
        std::vector<DiskHealthEvent::Change> grown;
        for (const auto counter : DiskVerdict::allCounters) {
            const auto fresh = verdict.counts.find(counter);
            if (fresh == verdict.counts.end()) continue;
            const auto old = stored.counts.find(std::string(rawValue(counter)));
            if (old == stored.counts.end()) continue;
            if (old->second < fresh->second) grown.push_back({counter, old->second, fresh->second});
        }
        // With 5 stored and the owner told an hour ago, a reading of 8 is held back; 9 after the
        // six hours is told as 5 to 9.
        const bool recent = stored.told && now.since(*stored.told) < countersEvery;
        const DiskLevel oldLevel = stored.level;
        const bool crossed = step > stored.wearStep;
        // A worse level or a new wear step does not wait for the six hours, and its event carries
        // any held-back growth along.
        const bool tell = steady > oldLevel || crossed || (!grown.empty() && !recent);

        if (tell) {
            events.push_back({verdict, grown, crossed ? std::optional<int64_t>(step) : std::nullopt});
            for (const auto& [text, value] : newCounts) {
                auto& kept = stored.counts[text];  // a new text starts at 0, below any value
                kept = std::max(kept, value);
            }
            stored.told = now;
        } else {
            // Growth held back is still measured from the old value when it is told.
            for (const auto& [text, value] : newCounts) stored.counts.try_emplace(text, value);
        }

        // One counter below its kept value is enough, even at an unchanged level. Both branches
        // above stored every text, so the lookup adds none.
        bool better = steady < oldLevel;
        for (const auto& [text, value] : newCounts)
            if (value < stored.counts[text]) better = true;

        if (better) {
            // A lower counter can come with a worse level, so the level may rise here but not
            // fall.
            stored.level = std::max(oldLevel, steady);
            stored.wearStep = std::max(stored.wearStep, step);
            // An incomplete reading neither starts, breaks nor ends a run of better ones.
            if (verdict.complete) {
                const Date since = stored.betterSince.value_or(now);
                stored.betterSince = since;
                if (now.since(since) >= betterAfter) {
                    stored.level = steady;
                    // Kept 9 and now 4 leaves 4, so a later 6 counts as growth again. The wear
                    // step stays at its peak.
                    for (const auto& [text, value] : newCounts) {
                        const auto kept = stored.counts.find(text);
                        if (kept == stored.counts.end()) stored.counts.emplace(text, value);
                        else kept->second = std::min(kept->second, value);
                    }
                    stored.betterSince.reset();
                }
            }
        } else {
            // Not better means `steady` is at least the old level, so this cannot lower it.
            stored.level = steady;
            stored.wearStep = std::max(stored.wearStep, step);
            stored.betterSince.reset();
        }
    }
    return events;
}

// After a failed read every disk counts as first seen, so one that is not ok is told again.
DiskHealthState DiskHealthState::load(std::string_view name, const std::filesystem::path& store) {
    return NorvoStore::readJSON<DiskHealthState>(store / name).value_or(DiskHealthState{});
}

void DiskHealthState::save(std::string_view name, const std::filesystem::path& store) const {
    NorvoStore::writeJSON(*this, store / name);
}

}  // namespace norvo
