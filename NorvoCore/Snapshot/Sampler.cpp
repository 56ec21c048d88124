/*
 * Turns raw counters into one snapshot by comparing each reading with the one kept from the
 * previous call. The first call has nothing to compare with, so processor shares are 0, disk rates
 * are absent, and slot smoothing and the long processor watch wait for the second. `sample()`
 * builds all process samples first, then ranks them through pointers into that one list, feeds the
 * metrics, groups and ranks to the advisor and the health check, and finally moves the table and
 * samples into the members. The pointers and the kept state make the order of these steps matter.
 */
#include "NorvoCore/Snapshot/Sampler.hpp"

#include "NorvoCore/Advice/Advisor.hpp"
#include "NorvoCore/Advice/Health.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Measure/Classifier.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unistd.h>

namespace norvo {

namespace {

// The previous reading of the same process; `at` walks `previous` along with the pids
// asked for, which come in increasing order.
const ProcessReading* sameRun(const Sampler::Table& previous, Sampler::Table::const_iterator& at,
                              const ProcessReading& reading) {
    while (at != previous.end() && at->first < reading.pid) ++at;
    // The system reuses pids, so the start time must match as well. Otherwise the counters of a
    // new process would be compared with those of the one that had the number before.
    if (at == previous.end() || at->first != reading.pid || at->second.startTime != reading.startTime) return nullptr;
    return &at->second;
}

// The last path component without its extension: "/Applications/Mail.app" → "Mail".
std::string bundleName(const std::string& bundle) {
    std::string name = ProcessTable::lastPathComponent(bundle);
    // Only the last extension goes: "Foo.bar.app" becomes "Foo.bar". A dot in first place is kept,
    // since cutting there would leave an empty name.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// The first `count` pids of the samples in the order of `before`, larger first.
template <class Before>
std::set<int32_t> leaders(std::vector<const ProcessSample*> samples, std::size_t count, Before before) {
    // The sort is stable, so samples that tie keep their incoming order and the same ones make the
    // cut each time.
    std::stable_sort(samples.begin(), samples.end(),
                     [&](const ProcessSample* a, const ProcessSample* b) { return before(*a, *b); });
    std::set<int32_t> pids;
    for (std::size_t i = 0; i < std::min(count, samples.size()); ++i) pids.insert(samples[i]->pid);
    return pids;
}

}  // namespace

// The defaults are wrapped in a function so that every sample opens the suite anew and sees
// changed settings. The empty `zombies` makes the sample use its own process pass.
Sampler::Machine Sampler::Machine::live() {
    return Machine{
        .sensors = Sensors::Machine::live(),
        .processes = ProcessTable::shared(),
        .clock = SystemClock::shared(),
        .clusters = CoreClusters::current(),
        .store = NorvoStore::root(),
        .self = static_cast<int32_t>(::getpid()),
        .defaults = [] { return UserDefaults::suite(QueueGuardSettings::suite); },
        .alive = &JobQueue::processAlive,
        .zombies = nullptr,
    };
}

Sampler::Sampler(NorvoConfig config, double privateBudget) : Sampler(std::move(config), privateBudget, Machine::live()) {}

Sampler::Sampler(NorvoConfig config, double privateBudget, Machine machine)
    : machine_(std::move(machine)), config_(std::move(config)), privateBudget_(privateBudget) {}

double Sampler::waitSeconds(double seconds) {
    // NaN is caught first because every comparison with it is false, so the clamp would hand it
    // back unchanged. Infinity needs no case of its own and becomes 3600.
    if (std::isnan(seconds)) return shortestWait;
    return std::clamp(seconds, shortestWait, longestWait);
}

NorvoSnapshot Sampler::measure(double seconds, const NorvoConfig& config) {
    return measure(seconds, config, Machine::live());
}

NorvoSnapshot Sampler::measure(double seconds, const NorvoConfig& config, Machine machine) {
    // The clock is a reference member, so this reference still names the same clock after the
    // machine has been moved into the sampler.
    Clock& clock = machine.clock;
    Sampler sampler(config, 0, std::move(machine));
    (void)sampler.sample();
    clock.sleep(waitSeconds(seconds));
    return sampler.sample();
}

double Sampler::cpuPercent(const ProcessReading& now, const ProcessReading* before, double elapsed) {
    // Written as a negated comparison so that a NaN interval also gives 0.
    if (!(elapsed > 0) || !before || !now.cpuNanos || !before->cpuNanos || *now.cpuNanos < *before->cpuNanos)
        return 0;
    // 3e9 ns of processor time over 2 seconds give 150: the share is of one core, so a process
    // with several threads can pass 100.
    const double cpu = static_cast<double>(*now.cpuNanos - *before->cpuNanos) / (1e9 * elapsed) * 100;
    return roundHalfAway(cpu * 10) / 10;
}

std::optional<std::pair<double, double>> Sampler::diskRates(const ProcessReading& now, const ProcessReading* before,
                                                            double elapsed) {
    // All four counters must be there, or neither rate is given. Absent means unknown, while 0
    // means a counter that stood still or went down.
    if (!(elapsed > 0) || !before || !now.diskReadBytes || !now.diskWriteBytes || !before->diskReadBytes ||
        !before->diskWriteBytes)
        return std::nullopt;
    const auto rate = [elapsed](uint64_t to, uint64_t from) {
        // The counters are unsigned, so subtracting a larger earlier value would wrap to a huge
        // rate.
        return to < from ? 0.0 : static_cast<double>(to - from) / elapsed;
    };
    return std::pair{rate(*now.diskReadBytes, *before->diskReadBytes),
                     rate(*now.diskWriteBytes, *before->diskWriteBytes)};
}

bool Sampler::loadShareOrder(const ProcessSample& a, const ProcessSample& b, const SystemMetrics& metrics) {
    return Advisor::impact(a.cpuPercent, a.memoryBytes, metrics) > Advisor::impact(b.cpuPercent, b.memoryBytes, metrics);
}

int64_t Sampler::runningJobs(const std::vector<QueueTicket>& tickets, Date now,
                             const std::function<bool(int32_t)>& alive) {
    int64_t running = 0;
    // Tickets that no longer count are pruned first. Of the rest, a running ticket with a runner
    // is left out, as only jobs on this machine are wanted.
    for (const QueueTicket& ticket : JobQueue::prune(tickets, now, alive))
        if (ticket.state == QueueTicket::State::running && !ticket.runner) ++running;
    return running;
}

NorvoSnapshot Sampler::sample() {
    SystemHost& system = machine_.sensors.system;
    // One read of each shared system file, of the interface list and of the power
    // supplies for the whole sample.
    const SystemHost::Pass pass(system);
    const NetworkHost::Pass network(machine_.sensors.network.host);
    const PowerSources::Pass power(machine_.sensors.power);
    const double uptime = system.uptime();
    const SystemReading reading = SystemReading::now(system);
    Table fresh = machine_.processes.read(tableDeadline);
    // The first sample compares the reading with itself, and the elapsed time of 0 below switches
    // off everything that needs an interval.
    const SystemMetrics metrics = SystemMetrics::between(lastSystem_.value_or(reading), reading, system,
                                                         machine_.clock, machine_.clusters);
    const double elapsed = lastSystem_ ? uptime - lastTime_ : 0;
    // Between two samples the previous table is the last one read.
    const Table& previous = lastReadings_;

    using Lineage = std::map<std::string, int32_t>;
    // Remembers which agent each task process belonged to, across samples and restarts of the
    // monitor. A file that gives no value counts as empty.
    const Lineage oldLineage = NorvoStore::readJSON<Lineage>(machine_.store / "lineage.json").value_or(Lineage{});
    // The classifier keeps the table for the whole sample, so that it is not copied.
    Classifier classifier(config_, std::move(fresh), machine_.self, GuestJobs::pids(machine_.store));
    // The table now lives inside the classifier and `fresh` has been moved from, so later steps
    // must use this reference.
    Table& table = classifier.readings;
    Lineage lineage;

    // The long processor watch needs only the processes at its threshold and those it
    // follows already: every other one would leave it as it is.
    std::set<int32_t> tracked;
    for (const auto& [key, track] : longCPUWatch_.tracks) {
        int32_t pid = 0;
        // Parsing stops at the first character that is not a digit, so only the pid at the front
        // of the key is taken.
        if (std::from_chars(key.data(), key.data() + key.size(), pid).ec == std::errc{}) tracked.insert(pid);
    }
    std::vector<ProcessSample> samples;
    samples.reserve(table.size());
    std::vector<std::pair<std::string, ProcessSample>> watched;
    // This walks the previous table in step with the loop below, both in pid order, so matching
    // costs one pass in total. `lastReadings_` must not be replaced before the loop ends.
    auto walked = previous.begin();
    for (const auto& [pid, process] : table) {
        // The written key only where it is looked up or kept.
        std::string key;
        std::optional<int32_t> hint;
        if (!oldLineage.empty()) {
            // The key includes the start time, so a new process with a reused pid does not inherit
            // an old agent.
            key = ProcFS::processKey(pid, process.startTime);
            if (const auto found = oldLineage.find(key); found != oldLineage.end()) hint = found->second;
        }
        const Classifier::Verdict verdict = classifier.category(process, hint);
        if (verdict.category == ProcessCategory::aiTask && verdict.agent) {
            if (key.empty()) key = ProcFS::processKey(pid, process.startTime);
            lineage[key] = *verdict.agent;
        }

        const ProcessReading* before = sameRun(previous, walked, process);
        ProcessSample sample;
        sample.pid = pid;
        sample.ppid = process.ppid;
        sample.name = process.name;
        sample.path = process.path;
        sample.arguments = process.arguments;
        sample.cpuPercent = cpuPercent(process, before, elapsed);
        sample.memoryBytes = process.footprintBytes.value_or(0);
        sample.category = verdict.category;
        sample.agentPid = verdict.agent;
        sample.orphaned = verdict.orphaned;
        if (const auto bundle = Classifier::owningBundle(process, table)) sample.appName = bundleName(*bundle);
        sample.realBytes = process.residentBytes;
        if (const auto rates = diskRates(process, before, elapsed)) {
            sample.diskReadPerSec = rates->first;
            sample.diskWritePerSec = rates->second;
        }
        sample.readyThreads = process.readyThreads;
        // A process already followed is passed on even below the threshold, so the watch can
        // notice that it has calmed down. The sample is copied here because the original is moved
        // into the list just after.
        if (elapsed > 0 && (sample.cpuPercent >= LongCPUWatch::threshold || tracked.contains(pid))) {
            if (key.empty()) key = ProcFS::processKey(pid, process.startTime);
            watched.emplace_back(std::move(key), sample);
        }
        samples.push_back(std::move(sample));
    }
    // The new map holds only tasks seen in this sample, so ended ones drop out. The file is
    // written only when something changed.
    if (lineage != oldLineage) NorvoStore::saveLineage(lineage, machine_.store);

    // Both values are replaced together, after the rates are done, since the next interval and the
    // next metrics must start from the same moment.
    lastSystem_ = reading;
    lastTime_ = uptime;

    // From here on pointers refer to elements of `samples`. The vector must not grow, shrink or be
    // sorted until the function ends.
    std::vector<const ProcessSample*> all;
    all.reserve(samples.size());
    for (const ProcessSample& sample : samples) all.push_back(&sample);

    // Private memory: the ten largest every time, the rest within the budget.
    std::vector<const ProcessSample*> bySize = all;
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const ProcessSample* a, const ProcessSample* b) { return a->memoryBytes > b->memoryBytes; });
    const std::map<std::string, std::string> hungMarks = machine_.processes.hung();
    std::set<int32_t> hungPids;
    for (const auto& [key, name] : hungMarks) {
        const std::string_view text(key);
        const auto colon = text.find(':');
        const std::string_view digits = text.substr(0, colon);
        int32_t pid = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // The whole text before the colon must be a number; a key that fails this is ignored here,
        // though its name is still reported.
        if (error == std::errc{} && end == digits.data() + digits.size()) hungPids.insert(pid);
    }
    std::set<int32_t> top;
    // A hung process among the ten largest is skipped and not replaced by the eleventh, so fewer
    // than ten may be measured.
    for (std::size_t i = 0; i < std::min(measuredEachSample, bySize.size()); ++i)
        if (!hungPids.contains(bySize[i]->pid)) top.insert(bySize[i]->pid);
    const auto privateBytes = measurePrivate(samples, table, top, hungPids, uptime);
    std::set<int32_t> measured;
    for (ProcessSample& sample : samples) {
        if (const auto found = privateBytes.find(sample.pid); found != privateBytes.end()) {
            sample.privateBytes = found->second;
            measured.insert(sample.pid);
        }
    }

    // Load-share order over the samples in place; they move into `lastSamples_` in that
    // order at the end. Each share is worked out once, as `loadShareOrder` would.
    std::vector<std::pair<double, ProcessSample*>> ordered;
    ordered.reserve(samples.size());
    for (ProcessSample& sample : samples)
        ordered.emplace_back(Advisor::impact(sample.cpuPercent, sample.memoryBytes, metrics), &sample);
    // Sorts pairs of share and pointer and leaves the samples where they are, because the other
    // rankings point at the same elements.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<AppGroup> apps = groupApps(samples, table, measured);
    lastApps_ = apps;

    // The snapshot shows the union of three rankings: 15 by memory, 15 by processor and 10 by
    // disk, so at most 40 processes and fewer where they overlap.
    std::set<int32_t> shown;
    for (std::size_t i = 0; i < std::min(memoryLeaders, bySize.size()); ++i) shown.insert(bySize[i]->pid);
    shown.merge(leaders(all, cpuLeaders,
                        [](const ProcessSample& a, const ProcessSample& b) { return a.cpuPercent > b.cpuPercent; }));
    std::vector<const ProcessSample*> busyDisks;
    // Processes without disk traffic are left out, or an idle machine would fill the ten places
    // with arbitrary ones.
    for (const ProcessSample* sample : all)
        if (sample->diskIO() > 0) busyDisks.push_back(sample);
    shown.merge(leaders(std::move(busyDisks), diskLeaders,
                        [](const ProcessSample& a, const ProcessSample& b) { return a.diskIO() > b.diskIO(); }));

    NorvoSnapshot snapshot;
    std::vector<ProcessSample> aiTasks;
    // Walking the sorted pairs puts both lists in load-share order. They take copies, since the
    // samples are still needed for `lastSamples_`.
    for (const auto& [share, sample] : ordered) {
        if (shown.contains(sample->pid)) snapshot.processes.push_back(*sample);
        if (sample->category == ProcessCategory::aiTask) aiTasks.push_back(*sample);
    }

    const int64_t running = runningJobs(JobQueue::load(machine_.store), machine_.clock.now(), machine_.alive);
    std::vector<std::string> hungNames;
    for (const auto& [key, name] : hungMarks) hungNames.push_back(name);
    std::sort(hungNames.begin(), hungNames.end());
    // The settings come from one read of their suite.
    auto defaults = machine_.defaults ? machine_.defaults() : std::nullopt;
    if (defaults) defaults = defaults->held();
    const auto settings = QueueGuardSettings::load(defaults);

    // The advisor sees all agent tasks and app groups; the lists are shortened for display only
    // afterwards.
    Assessment assessment = Advisor::assess(metrics, apps, aiTasks, hungNames, config_, settings.slotCeiling, running);
    // The first sample has no processor rates, so its recommendation is kept out of the smoothing.
    if (elapsed > 0) assessment.admissionSlots = slots_.add(assessment.recommendedParallelJobs, uptime);

    const SensorCounters counters =
        SensorCounters::now(machine_.sensors.sensors, machine_.sensors.system, machine_.sensors.network.host);
    // The sensors need the counters of the previous call, so these are replaced only after the
    // read.
    SensorReport sensors = Sensors::read(lastCounters_, counters, machine_.sensors);
    lastCounters_ = counters;

    std::vector<LongCPUProcess> longCPU;
    if (elapsed > 0) longCPU = longCPUWatch_.update(watched, machine_.clock.now());

    ZombieReport zombies =
        machine_.zombies ? machine_.zombies() : ZombieReport::from(machine_.processes.lastScan());
    // This reads the hung processes from the assessment, so it must run before the assessment is
    // moved into the snapshot.
    Health health = Health::assess(metrics, static_cast<int64_t>(assessment.hungProcesses.size()), sensors, zombies,
                                   longCPU);

    snapshot.metrics = metrics;
    snapshot.assessment = std::move(assessment);
    snapshot.apps = selectApps(apps);
    if (aiTasks.size() > shownAITasks) aiTasks.resize(shownAITasks);
    snapshot.aiTasks = std::move(aiTasks);
    snapshot.sensors = std::move(sensors);
    snapshot.health = std::move(health);
    snapshot.zombies = std::move(zombies);
    snapshot.longCPU = std::move(longCPU);
    // Empties the classifier's table, so it has to follow every step that looks processes up. It
    // becomes the previous table of the next call.
    lastReadings_ = std::move(table);
    lastSamples_.clear();
    lastSamples_.reserve(ordered.size());
    // Moves the samples out in load-share order. The earlier rankings still point at the emptied
    // elements and must not be used after this.
    for (const auto& [share, sample] : ordered) lastSamples_.push_back(std::move(*sample));
    return snapshot;
}

}  // namespace norvo
