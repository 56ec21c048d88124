// The overload guard's step and its memory-ceiling stage.
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Measure/GuestJobs.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace norvo {
namespace {

constexpr uint64_t bytesPerMegabyte = 1048576;
// Ceilings from here on do not fit in 64 bits of bytes; such an entry never counts as
// ended at its ceiling.
constexpr int64_t unrepresentableCeilingMB = int64_t{1} << 44;

double age(Date now, Date since) { return now.since(since); }

void setIfNone(std::optional<Date>& instant, Date now) {
    if (!instant) instant = now;
}

std::vector<int32_t> ascending(const std::set<int32_t>& pids) { return {pids.begin(), pids.end()}; }

}  // namespace

OverloadGuard::Step OverloadGuard::step(LoadLevel level, std::string_view pressure, double swapOuts,
                                        const std::vector<ProcessSample>& tasks, bool enabled, int64_t ceilingMBIn,
                                        int64_t guestCeilingMBIn, bool simulators,
                                        const std::map<std::string, std::string>& deviceNames,
                                        const std::set<int32_t>& running,
                                        const std::optional<std::set<int32_t>>& guests, Date now,
                                        const std::function<int64_t(int32_t)>& readyThreads,
                                        const std::filesystem::path& store) {
    Step step;
    // Orders on pids the record kept carry its times for them.
    const auto keepTimes = [this](Step& to, const std::set<int32_t>& pids) {
        for (const int32_t pid : pids)
            if (const auto by = demotedSince(pid)) to.startedBy.insert_or_assign(pid, *by);
    };

    // 1. Working sets, each map built once.
    std::unordered_map<int32_t, const ProcessSample*> byPid;
    byPid.reserve(tasks.size());
    std::vector<ProcessSample> aiTasks;
    // The ceiling stage works on the AI tasks before the simulator stage adds to them.
    std::vector<const ProcessSample*> ceilingCandidates;
    for (const auto& sample : tasks) {
        byPid.emplace(sample.pid, &sample);
        if (sample.category != ProcessCategory::aiTask) continue;
        aiTasks.push_back(sample);
        if (!isOwnProcess(sample)) ceilingCandidates.push_back(&sample);
    }
    const auto isPresent = [&](int32_t pid) { return byPid.contains(pid); };
    const std::set<int32_t> guestPids = guests ? *guests : GuestJobs::pids(store);
    std::set<int32_t> hostJobs;
    std::ranges::set_difference(running, guestPids, std::inserter(hostJobs, hostJobs.end()));

    // 2. Simulator devices; the candidates come from the extended AI tasks.
    const SimulatorStage simulator = simulatorStage(enabled, simulators, tasks, std::move(aiTasks), hostJobs, deviceNames);
    const std::vector<ProcessSample>& ai = simulator.aiTasks;
    std::vector<const ProcessSample*> candidates;
    std::unordered_set<int32_t> candidatePids;
    for (const auto& sample : ai)
        if (!isOwnProcess(sample)) {
            candidates.push_back(&sample);
            candidatePids.insert(sample.pid);
        }

    // 3. Memory ceilings.
    {
        const int64_t effective = enabled ? ceilingMBIn : 0;
        const int64_t guestTarget = guestCeilingMBIn > 0 ? guestCeilingMBIn : effective;
        const bool guestCeilingOn = guestCeilingMBIn > 0;
        const int64_t previousCeiling = ceilingMB;
        const auto ceilingOf = [&](const Limited& entry) { return entry.megabytes.value_or(previousCeiling); };

        for (auto entry = limited.begin(); entry != limited.end();) {
            if (isPresent(entry->first)) {
                ++entry;
                continue;
            }
            const Limited& gone = entry->second;
            const int64_t megabytes = std::max<int64_t>(ceilingOf(gone), 0);
            // Only a ceiling the helper set counts; a process it saw end otherwise is silent.
            if (gone.confirmed == true && gone.ceilingKill != false && megabytes < unrepresentableCeilingMB) {
                const uint64_t ceiling = static_cast<uint64_t>(megabytes) * bytesPerMegabyte;
                const bool killed = gone.ceilingKill.has_value();
                if (killed || static_cast<double>(gone.bytes) >= 0.9 * static_cast<double>(ceiling)) {
                    const uint64_t size = killed ? std::max(ceiling, gone.bytes) : gone.bytes;
                    step.events.push_back(gone.guest ? Event::guestCeilingHit(gone.name, size, *gone.guest)
                                                     : Event::ceilingHit(gone.name, size));
                }
            }
            entry = limited.erase(entry);
        }

        const auto owners = guestOwners(guestPids, tasks);
        for (const ProcessSample* sample : ceilingCandidates) {
            const auto owner = owners.find(sample->pid);
            const bool isGuest = owner != owners.end();
            const int64_t target = isGuest ? guestTarget : effective;
            std::vector<int32_t>& orders = isGuest && guestCeilingOn ? step.guestLimit : step.limit;
            const std::optional<int32_t> guest = isGuest ? std::optional(owner->second) : std::nullopt;
            Limited fresh(sample->name, sample->memoryBytes);
            fresh.megabytes = target;
            fresh.guest = guest;

            const auto entry = limited.find(sample->pid);
            if (entry == limited.end()) {
                if (target == 0) continue;
                orders.push_back(sample->pid);
                limited.emplace(sample->pid, std::move(fresh));
            } else if (target == 0) {
                step.unlimit.push_back(sample->pid);
                limited.erase(entry);
            } else if (ceilingOf(entry->second) == target) {
                fresh.confirmed = entry->second.confirmed;
                fresh.ceilingKill = entry->second.ceilingKill;
                entry->second = std::move(fresh);
            } else {
                orders.push_back(sample->pid);
                entry->second = std::move(fresh);  // to be confirmed anew
            }
        }

        if (effective == 0 && guestCeilingMBIn == 0) {
            const std::set<int32_t> unlimited(step.unlimit.begin(), step.unlimit.end());
            for (const auto& [pid, entry] : limited)
                if (!unlimited.contains(pid)) step.unlimit.push_back(pid);
            limited.clear();
        }

        std::ranges::sort(step.limit);
        std::ranges::sort(step.unlimit);
        std::ranges::sort(step.guestLimit);
        guestCeilingMB = guestTarget > 0 ? std::optional(guestTarget) : std::nullopt;
        ceilingMB = effective;
        step.ceilingMB = effective;
        step.guestCeilingMB = guestCeilingMBIn;
    }

    // 4. Forget processes that are gone.
    std::erase_if(demoted, [&](int32_t pid) { return !isPresent(pid); });
    for (auto& tree : paused) std::erase_if(tree.pids, [&](int32_t pid) { return !isPresent(pid); });
    std::erase_if(paused, [](const Paused& tree) { return tree.pids.empty(); });
    std::erase_if(cooldowns, [&](const auto& entry) { return entry.second <= now; });

    // 5. Switched off: let go of everything, keeping only the ceilings.
    if (!enabled) {
        step.restore = ascending(demoted);
        keepTimes(step, demoted);
        for (const auto& tree : paused) step.resumeTree(tree);
        if (slowing) step.events.push_back(Event::restored(static_cast<int64_t>(demoted.size())));
        for (const auto& tree : paused) step.events.push_back(Event::resumed(tree, false));
        OverloadGuard fresh;
        fresh.limited = std::move(limited);
        fresh.ceilingMB = ceilingMB;
        fresh.guestCeilingMB = guestCeilingMB;
        fresh.aiDevices = std::move(aiDevices);
        *this = std::move(fresh);
        return step;
    }

    // 6. Heat and calm.
    if (rank(level) < rank(LoadLevel::overloaded)) {
        hotSince.reset();
        setIfNone(calmSince, now);
    } else {
        setIfNone(hotSince, now);
        calmSince.reset();
    }

    // 7. Tidying.
    if (demotedAt) std::erase_if(*demotedAt, [&](const auto& entry) { return !demoted.contains(entry.first); });
    if (takenOverAt) {
        std::erase_if(*takenOverAt, [&](const auto& entry) { return !demoted.contains(entry.first); });
        if (takenOverAt->empty()) takenOverAt.reset();
    }
    if (holdOffUntil && *holdOffUntil <= now) holdOffUntil.reset();

    // 8. Start of slowing.
    if (!slowing && !holdOffUntil && hotSince && age(now, *hotSince) >= heatSpell) {
        slowing = true;
        slowingSince = now;
    }
    const bool slowingAtStart = slowing;

    // 9. Readiness: while merely busy, demoted processes with threads waiting end the calm.
    if (rank(level) > rank(LoadLevel::ok) && slowingAtStart) {
        int64_t ready = 0;
        for (const int32_t pid : demoted) {
            if (readyThreads) {
                ready += readyThreads(pid);
            } else if (const auto sample = byPid.find(pid); sample != byPid.end()) {
                ready += sample->second->readyThreads.value_or(0);
            }
        }
        if (ready >= busyReadyThreads) calmSince.reset();
    }

    // 10. Start of release.
    if (slowingAtStart && paused.empty() && !releasingSince) {
        if (slowingSince && age(now, *slowingSince) >= longestSlowing) {
            releasingSince = now;
            lastRelease.reset();
            holdOffUntil = now.adding(releaseHoldOff);
        } else if (calmSince && age(now, *calmSince) >= calmSpell) {
            releasingSince = now;
            lastRelease.reset();
        }
    }

    // 11. Release broken off by heat, unless a hold-off runs.
    if (releasingSince && !holdOffUntil && hotSince && age(now, *hotSince) >= heatSpell) {
        releasingSince.reset();
        releasedCount.reset();
    }

    // 12. Protected: the trees of the running jobs and the devices they use.
    std::set<int32_t> protectedPids = processTree(hostJobs, tasks);
    protectedPids.insert(simulator.turnPids.begin(), simulator.turnPids.end());

    // 13. Release in progress.
    if (releasingSince) {
        // Children of demoted processes start at background priority: take them over.
        for (bool added = true; added;) {
            added = false;
            for (const ProcessSample* candidate : candidates) {
                if (demoted.contains(candidate->pid) || protectedPids.contains(candidate->pid) ||
                    !demoted.contains(candidate->ppid))
                    continue;
                demoted.insert(candidate->pid);
                if (demotedAt)
                    if (const auto parent = demotedAt->find(candidate->ppid); parent != demotedAt->end())
                        (*demotedAt)[candidate->pid] = parent->second;
                // It started after its parent's instant: the record keeps when it was seen.
                if (!takenOverAt) takenOverAt.emplace();
                (*takenOverAt)[candidate->pid] = now;
                added = true;
            }
        }
        if (paused.empty() && age(now, lastRelease.value_or(Date::distantPast())) >= releaseInterval) {
            lastRelease = now;
            static const std::map<int32_t, Date> noInstants;
            const auto batch = releaseGroup(ai, demoted, demotedAt ? *demotedAt : noInstants);
            if (!batch.empty()) {
                step.restore = ascending(batch);
                keepTimes(step, batch);
                for (const int32_t pid : batch) demoted.erase(pid);
                releasedCount = releasedCount.value_or(0) + static_cast<int64_t>(batch.size());
            }
            if (demoted.empty()) {
                step.events.push_back(Event::restored(releasedCount.value_or(0)));
                slowing = false;
                slowingSince.reset();
                releasingSince.reset();
                lastRelease.reset();
                releasedCount.reset();
            }
        }
    }

    // 14. Memory danger and safe swapping.
    if (pressure == "critical") {
        setIfNone(deadlySince, now);
        safeSince.reset();
    } else {
        if (swapOuts > dangerousSwapOuts)
            setIfNone(deadlySince, now);
        else
            deadlySince.reset();
        if (swapOuts < safeSwapOuts)
            setIfNone(safeSince, now);
        else
            safeSince.reset();
    }

    // 15. Paused trees run again after a safe spell, or at the latest after `longestPause`.
    const bool safeLongEnough = safeSince && age(now, *safeSince) >= safeSpell;
    for (auto tree = paused.begin(); tree != paused.end();) {
        const double stopped = age(now, tree->since);
        if (stopped < longestPause && !safeLongEnough) {
            ++tree;
            continue;
        }
        step.resumeTree(*tree);
        const bool byTime = stopped >= longestPause && !safeLongEnough;
        step.events.push_back(Event::resumed(*tree, byTime));
        if (byTime) cooldowns.insert_or_assign(tree->root, now.adding(pauseCooldown));
        tree = paused.erase(tree);
    }

    // 16. Stop the largest tree while memory runs out.
    if (deadlySince && age(now, *deadlySince) >= dangerSpell &&
        age(now, lastPause.value_or(Date::distantPast())) >= pauseInterval) {
        std::set<int32_t> excluded;
        for (const auto& tree : paused) excluded.insert(tree.root);
        for (const auto& [root, until] : cooldowns) excluded.insert(root);
        std::set<int32_t> withDevices = excluded;
        withDevices.insert(simulator.turnDevicePids.begin(), simulator.turnDevicePids.end());
        auto tree = biggestTree(ai, withDevices);
        if (!tree) tree = biggestTree(ai, excluded);
        if (tree) {
            const auto device = simulator.deviceNames.find(tree->root);
            Paused entry(tree->root, device != simulator.deviceNames.end() ? device->second : tree->name, tree->pids,
                         tree->bytes, now);
            step.pause = tree->pids;
            step.events.push_back(Event::paused(entry));
            paused.push_back(std::move(entry));
            lastPause = now;
            if (!slowing) {
                slowing = true;
                slowingSince = now;
            }
        }
    }

    // 17. Protection: running jobs keep normal priority.
    std::set<int32_t> freed;
    for (const int32_t pid : protectedPids)
        if (demoted.contains(pid)) freed.insert(pid);
    keepTimes(step, freed);
    for (const int32_t pid : freed) demoted.erase(pid);
    std::set<int32_t> boost;
    if (slowing || slowingAtStart)
        for (const int32_t pid : protectedPids)
            if (!freed.contains(pid) && !(boosted && boosted->contains(pid))) boost.insert(pid);
    if (!freed.empty() || !boost.empty()) {
        std::set<int32_t> restore(step.restore.begin(), step.restore.end());
        restore.insert(freed.begin(), freed.end());
        restore.insert(boost.begin(), boost.end());
        step.restore = ascending(restore);
    }
    if (!slowing) {
        boosted.reset();
        return step;
    }
    boosted = protectedPids.empty() ? std::nullopt : std::optional(protectedPids);

    // 18. Demotion.
    if (!releasingSince) {
        std::set<int32_t> fresh;
        for (const int32_t pid : candidatePids)
            if (!demoted.contains(pid) && !protectedPids.contains(pid)) fresh.insert(pid);
        if (demoted.empty() && !fresh.empty())
            step.events.insert(step.events.begin(), Event::slowed(static_cast<int64_t>(fresh.size())));
        step.demote = ascending(fresh);
        demoted.insert(fresh.begin(), fresh.end());
        if (!demotedAt) demotedAt.emplace();
        for (const int32_t pid : fresh) (*demotedAt)[pid] = now;
    }

    // 19.
    return step;
}

}  // namespace norvo
