// What a sample says about memory and apps: private memory within its budget and
// cache, app groups with their sums, main process and bundle identifier, and the apps
// that reach the snapshot.
#include "NorvoCore/Snapshot/Sampler.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Measure/Classifier.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace norvo {

namespace {

// AI agents count as apps here, so both the private-memory candidates and the app groups include
// them.
bool isAppCategory(ProcessCategory category) {
    return category == ProcessCategory::userApp || category == ProcessCategory::aiAgent;
}

}  // namespace

// The start time goes into the key beside the pid, so a cached reading belongs to one run of a
// process rather than to whichever process holds the number. A pid missing from the table is keyed
// with start time 0.
std::string Sampler::processKey(int32_t pid, const Table& table) {
    const auto found = table.find(pid);
    return ProcFS::processKey(pid, found == table.end() ? 0 : found->second.startTime);
}

// Processes without a cache entry come first, then larger resident sizes: an unread 50 MB process
// goes ahead of a cached 2 GB one. Equal pairs compare false both ways, as the sort requires. The
// order depends on the cache, so the cache must not change while a sort is running.
bool Sampler::measureOrder(const ProcessSample& a, const ProcessSample& b, const PrivateCache& cache,
                           const Table& table) {
    const bool aNew = !cache.contains(processKey(a.pid, table));
    const bool bNew = !cache.contains(processKey(b.pid, table));
    if (aNew != bNew) return aNew;
    return a.realBytes.value_or(0) > b.realBytes.value_or(0);
}

// Reads private memory in two rounds: top processes first, outside the budget, then the remaining
// candidates for as long as the budget lasts. The result comes from the cache, so it mixes fresh
// and older readings. A pid that is absent has no reading at all, while a pid present without a
// value was read and gave none.
std::map<int32_t, std::optional<uint64_t>> Sampler::measurePrivate(const std::vector<ProcessSample>& samples,
                                                                   const Table& table, const std::set<int32_t>& top,
                                                                   const std::set<int32_t>& hung, double uptime) {
    struct Candidate {
        const ProcessSample* sample;
        std::string key;
    };
    std::vector<Candidate> candidates;
    for (const ProcessSample& sample : samples) {
        // Skipping a hung process also drops its cached reading below, because its key is no
        // longer among the candidates; this holds for top processes too.
        if (!sample.realBytes || hung.contains(sample.pid)) continue;
        // Without a budget only top processes qualify, so the cached readings of all others are
        // erased in the same pass.
        if (top.contains(sample.pid) || (privateBudget_ > 0 && isAppCategory(sample.category)))
            candidates.push_back({&sample, processKey(sample.pid, table)});
    }

    // A process that stopped being a candidate is measured as new when it comes back.
    std::unordered_set<std::string> keys;
    keys.reserve(candidates.size());
    for (const Candidate& candidate : candidates) keys.insert(candidate.key);
    std::erase_if(privateCache_, [&](const auto& entry) { return !keys.contains(entry.first); });

    const auto measure = [&](const Candidate& candidate) {
        const double start = machine_.clock.uptime();
        auto bytes = machine_.processes.privateBytes(candidate.sample->pid);
        const bool took = machine_.clock.uptime() - start >= longPrivateRead;
        // The reading is dated with the caller's uptime, so everything read in one pass ages
        // together. A read that gave no value is stored too, which keeps a process outside the top
        // from being retried until the entry is too old.
        privateCache_[candidate.key] = {std::move(bytes), uptime, candidate.sample->realBytes, took};
    };
    // A long read of a top process stands until it is old or its resident size moved.
    const auto carried = [&](const Candidate& candidate) {
        const auto cached = privateCache_.find(candidate.key);
        // A quick read is never carried over, so a top process that is cheap to read is measured
        // again on every pass.
        if (cached == privateCache_.end() || !cached->second.took || uptime - cached->second.at > privateMaxAge)
            return false;
        const auto before = static_cast<double>(cached->second.resident.value_or(0));
        const auto now = static_cast<double>(candidate.sample->realBytes.value_or(0));
        // The tolerance is relative to the size at the last read: growth from 100 MB to 150 MB is
        // a move of 0.5. From a size of 0, any growth counts as moved.
        return !cached->second.resident || std::abs(now - before) <= residentMoved * before;
    };

    // This runs before the budget's clock starts, so slow top processes take nothing from the time
    // of the others.
    for (const Candidate& candidate : candidates) {
        if (top.contains(candidate.sample->pid) && !carried(candidate)) measure(candidate);
    }

    std::vector<Candidate> due;
    for (const Candidate& candidate : candidates) {
        if (top.contains(candidate.sample->pid)) continue;
        const auto cached = privateCache_.find(candidate.key);
        if (cached == privateCache_.end() || uptime - cached->second.at > privateMaxAge) due.push_back(candidate);
    }
    // Sorting ends before the first budgeted read, so the comparisons see a cache that stands
    // still.
    std::stable_sort(due.begin(), due.end(), [&](const Candidate& a, const Candidate& b) {
        return measureOrder(*a.sample, *b.sample, privateCache_, table);
    });
    const double start = machine_.clock.uptime();
    for (const Candidate& candidate : due) {
        // The time is checked before each read and not during it, so the last read may overrun.
        // With a budget of 0.05 s and reads of 0.03 s, reads start at 0 and 0.03, and the check at
        // 0.06 stops the loop.
        if (!(machine_.clock.uptime() - start < privateBudget_)) break;
        measure(candidate);
    }

    std::map<int32_t, std::optional<uint64_t>> measured;
    for (const Candidate& candidate : candidates) {
        // Candidates the budget did not reach still report their older reading if they have one.
        if (const auto cached = privateCache_.find(candidate.key); cached != privateCache_.end())
            measured[candidate.sample->pid] = cached->second.bytes;
    }
    return measured;
}

// Sums the samples of each owning bundle in one pass, then finishes the groups and sorts them by
// weight. Samples outside the app categories, missing from the table or without an owning bundle
// are left out. The pids in `measured` decide whether a group's private sum covers enough members
// to be kept.
std::vector<AppGroup> Sampler::groupApps(const std::vector<ProcessSample>& samples, const Table& table,
                                         const std::set<int32_t>& measured) {
    std::vector<AppGroup> groups;
    std::unordered_map<std::string, std::size_t> index;  // bundle path → group
    std::map<std::string, bool> complete;
    for (const ProcessSample& sample : samples) {
        if (!isAppCategory(sample.category)) continue;
        const auto reading = table.find(sample.pid);
        if (reading == table.end()) continue;
        const auto bundle = Classifier::owningBundle(reading->second, table);
        if (!bundle) continue;

        // Positions are stored instead of pointers because the vector may move its groups as it
        // grows. The size before the insertion is exactly the new group's position.
        auto [slot, created] = index.try_emplace(*bundle, groups.size());
        if (created) {
            AppGroup group;
            // The first member seen names the group; later members do not change the name.
            group.name = sample.appName.value_or(*bundle);
            group.bundlePath = *bundle;
            group.category = sample.category;
            groups.push_back(std::move(group));
            complete[*bundle] = true;
        }
        AppGroup& group = groups[slot->second];
        group.processCount += 1;
        group.cpuPercent += sample.cpuPercent;
        group.memoryBytes += sample.memoryBytes;
        if (sample.realBytes) {
            group.realBytes = group.realBytes.value_or(0) + *sample.realBytes;
            bool& whole = complete[*bundle];
            // One member with a resident size but no place in `measured` makes the group
            // incomplete for good. Members without a resident size do not count against it.
            whole = whole && measured.contains(sample.pid);
            if (sample.privateBytes) group.privateBytes = group.privateBytes.value_or(0) + *sample.privateBytes;
        }
        // The rate stays empty until some member has one, which keeps an unknown rate distinct
        // from zero.
        if (sample.diskReadPerSec || sample.diskWritePerSec)
            group.diskPerSec = group.diskPerSec.value_or(0) + sample.diskIO();
        // The lowest pid running from the bundle's own executable folder becomes the main process,
        // with 0 meaning none found yet: 812 followed by 640 gives 640. Helpers elsewhere in the
        // bundle fail the prefix test.
        if (sample.path.starts_with(*bundle + "/Contents/MacOS/") &&
            (group.mainPid == 0 || group.mainPid > sample.pid))
            group.mainPid = sample.pid;
        // A single agent process marks the whole group, and later user-app members do not turn it
        // back.
        if (sample.category == ProcessCategory::aiAgent) group.category = ProcessCategory::aiAgent;
    }

    for (AppGroup& group : groups) finishApp(group, complete);
    const auto weight = [](const AppGroup& app) {
        // The factor turns processor use into bytes so both can be added. Groups are already
        // finished here, so the rounded percentage is what counts.
        return static_cast<double>(app.memoryBytes) + bytesPerCPUPercent * app.cpuPercent;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const AppGroup& a, const AppGroup& b) { return weight(a) > weight(b); });
    return groups;
}

void Sampler::finishApp(AppGroup& app, const std::map<std::string, bool>& complete) {
    // Rounding the sum instead of each member keeps small shares from vanishing: 12.34 becomes
    // 123.4, then 123, then 12.3.
    app.cpuPercent = roundHalfAway(app.cpuPercent * 10) / 10;
    app.bundleID = bundleIdentifier(app.bundlePath);
    if (app.name == "claude") app.name = "Claude Code";
    const auto whole = complete.find(app.bundlePath);
    // A partial sum would pass for a small app, so an incomplete group reports no private memory.
    if (whole == complete.end() || !whole->second) app.privateBytes.reset();
}

// Looks the identifier up once per bundle path and remembers it, including when none was found.
// The lock is released while the files are read, so two threads may read the same bundle; the
// first entry stored stays.
std::optional<std::string> Sampler::bundleIdentifier(const std::string& bundlePath) {
    // Process-wide: a bundle's identifier does not change while it runs.
    static std::mutex lock;
    static std::unordered_map<std::string, std::optional<std::string>> cache;
    {
        std::lock_guard guard(lock);
        if (const auto found = cache.find(bundlePath); found != cache.end()) return found->second;
    }
    auto list = PropertyList::dictionary(bundlePath + "/Contents/Info.plist");
    if (!list) list = PropertyList::dictionary(bundlePath + "/Info.plist");
    std::optional<std::string> identifier;
    if (list) {
        if (const auto value = list->find("CFBundleIdentifier"); value != list->end() && value->is_string())
            identifier = value->get<std::string>();
    }
    std::lock_guard guard(lock);
    cache.emplace(bundlePath, identifier);
    return identifier;
}

// Keeps the leading apps of the given order plus the leaders of each measure, so an app far down
// the list still appears if it leads in disk traffic. Paths are collected in a set, so an app
// chosen several times appears once, and the result keeps the input order.
std::vector<AppGroup> Sampler::selectApps(const std::vector<AppGroup>& apps) {
    std::set<std::string> chosen;
    for (std::size_t i = 0; i < std::min(apps.size(), firstApps); ++i) chosen.insert(apps[i].bundlePath);

    using Measure = std::function<std::optional<double>(const AppGroup&)>;
    const auto optional = [](const auto& value) -> std::optional<double> {
        if (!value) return std::nullopt;
        return static_cast<double>(*value);
    };
    const std::vector<Measure> measures = {
        [](const AppGroup& app) -> std::optional<double> { return app.cpuPercent; },
        [](const AppGroup& app) -> std::optional<double> { return static_cast<double>(app.memoryBytes); },
        [&](const AppGroup& app) { return optional(app.realBytes); },
        [&](const AppGroup& app) { return optional(app.privateBytes); },
        [&](const AppGroup& app) { return optional(app.diskPerSec); },
    };
    for (const Measure& measure : measures) {
        std::vector<std::pair<double, const AppGroup*>> leaders;
        for (const AppGroup& app : apps) {
            const auto value = measure(app);
            // Missing and zero values cannot lead, so a measure with few active apps adds fewer
            // entries instead of idle ones.
            if (value && *value > 0) leaders.emplace_back(*value, &app);
        }
        std::stable_sort(leaders.begin(), leaders.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        if (leaders.size() > appsPerMeasure) leaders.resize(appsPerMeasure);
        for (const auto& [value, app] : leaders) chosen.insert(app->bundlePath);
    }

    std::vector<AppGroup> selected;
    for (const AppGroup& app : apps)
        if (chosen.contains(app.bundlePath)) selected.push_back(app);
    return selected;
}

}  // namespace norvo
