#include "NorvoCore/Measure/ProcessTable.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

namespace norvo {

namespace {

struct InFlight {
    std::string name;
    double started = 0;  // monotonic seconds of the clock
};

struct CachedArguments {
    std::string path;
    std::string arguments;
    std::optional<int32_t> responsiblePid;
};

// What one read shares with its batch workers. The workers keep it alive after the
// read has returned; what they store after the read took its copy is never looked at.
struct Box {
    std::mutex lock;
    std::map<int32_t, ProcessTable::Details> details;
    std::unordered_set<std::string> done;
};

using HungMarks = std::map<std::string, NorvoStore::HungMark>;

// The batches of one read; each is taken by one worker.
struct BatchQueue {
    std::vector<std::vector<ProcessTable::Job>> batches;
    std::atomic<std::size_t> taken{0};

    const std::vector<ProcessTable::Job>* next() {
        const std::size_t at = taken.fetch_add(1);
        return at < batches.size() ? &batches[at] : nullptr;
    }
};

}  // namespace

// Everything a table shares with its batch workers, which may outlive a read and even
// the table object (a worker blocked in the kernel returns whenever it returns).
struct ProcessTable::State {
    std::shared_ptr<ProcessSource> source;
    std::shared_ptr<Clock> clock;
    std::filesystem::path store;
    ElasticPool pool{"norvo.process-details"};
    std::atomic<bool> retryHung{false};

    // Guards inFlight, hung, hungWritten and scan.
    mutable std::mutex lock;
    std::unordered_map<std::string, InFlight> inFlight;
    std::map<std::string, std::string> hung;
    std::vector<ProcFS::Stat> scan;
    std::optional<double> hungWritten;  // monotonic seconds; none is the distant past

    mutable std::mutex argumentLock;
    std::unordered_map<std::string, CachedArguments> argumentCache;
};

namespace {

ProcessTable::Arguments readArguments(ProcessSource& source, int32_t pid) {
    ProcessTable::Arguments result;
    if (const auto path = source.executablePath(pid)) result.path = decodingUTF8(*path);
    if (const auto block = source.commandLine(pid)) result.arguments = ProcessTable::joinedArguments(*block);
    return result;
}

// `cacheKey`: the process key when path, arguments and responsible pid come from the
// argument cache; none reads them afresh.
ProcessTable::Details readDetails(ProcessTable::State& state, int32_t pid, uint32_t uid, const std::string* cacheKey,
                                  const std::optional<ProcessSource::Usage>& cheap = std::nullopt) {
    ProcessTable::Details details;
    bool cached = false;
    if (cacheKey) {
        std::lock_guard guard(state.argumentLock);
        if (const auto found = state.argumentCache.find(*cacheKey); found != state.argumentCache.end()) {
            details.path = found->second.path;
            details.arguments = found->second.arguments;
            details.responsiblePid = found->second.responsiblePid;
            cached = true;
        }
    }
    if (!cached) {
        // Other users' command lines are theirs: never read.
        if (uid == ::getuid()) {
            auto arguments = readArguments(*state.source, pid);
            details.path = std::move(arguments.path);
            details.arguments = std::move(arguments.arguments);
        }
        details.responsiblePid = state.source->responsiblePid(pid);
        if (cacheKey) {
            std::lock_guard guard(state.argumentLock);
            state.argumentCache[*cacheKey] = {details.path, details.arguments, details.responsiblePid};
        }
    }
    const auto usage = state.source->usage(pid, cheap);
    details.cpuNanos = usage.cpuNanos;
    details.footprint = usage.footprint;
    details.resident = usage.resident;
    details.diskRead = usage.diskRead;
    details.diskWrite = usage.diskWrite;
    details.readyThreads = usage.runningThreads;
    return details;
}

void runBatch(const std::shared_ptr<ProcessTable::State>& state, const std::shared_ptr<Box>& box,
              const std::vector<ProcessTable::Job>& batch) {
    // Everything that can be made outside the locks is: every worker takes them for
    // every process.
    for (const auto& job : batch) {
        auto key = job.key.empty() ? ProcFS::processKey(job.pid, job.startTime) : job.key;
        InFlight entry{job.name, state->clock->uptime()};
        {
            std::lock_guard guard(state->lock);
            state->inFlight.insert_or_assign(key, std::move(entry));
        }
        auto details = readDetails(*state, job.pid, job.uid, &key, job.counters);
        {
            std::lock_guard guard(state->lock);
            state->inFlight.erase(key);
        }
        std::lock_guard guard(box->lock);
        box->details.insert_or_assign(job.pid, std::move(details));
        box->done.insert(std::move(key));
    }
}

std::set<std::string> keysOf(const HungMarks& marks) {
    std::set<std::string> keys;
    for (const auto& [key, mark] : marks) keys.insert(key);
    return keys;
}

}  // namespace

ProcessTable::ProcessTable(std::shared_ptr<ProcessSource> source, std::shared_ptr<Clock> clock,
                           std::filesystem::path store)
    : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    state_->clock = std::move(clock);
    state_->store = std::move(store);
}

ProcessTable& ProcessTable::shared() {
    // Never destroyed: batch workers of the last read may still run at exit.
    static ProcessTable* const table = new ProcessTable(
        ProcessSource::system(), std::shared_ptr<Clock>(&SystemClock::shared(), [](Clock*) {}), NorvoStore::root());
    return *table;
}

std::map<int32_t, ProcessReading> ProcessTable::read(double deadline) {
    State& state = *state_;
    auto cheapRecords = basics(allPids());
    std::vector<ProcFS::Stat> scan;
    scan.reserve(cheapRecords.size());
    std::map<int32_t, ProcessReading> readings;
    for (auto& [pid, record] : cheapRecords) {
        scan.push_back({.pid = pid, .ppid = record.reading.ppid, .name = record.reading.name, .state = record.state});
        readings.emplace(pid, std::move(record.reading));
    }
    {
        std::lock_guard guard(state.lock);
        state.scan = std::move(scan);
    }
    // Each process key is made once: a read makes them for every process.
    std::vector<std::string> keys;
    keys.reserve(readings.size());
    for (const auto& [pid, reading] : readings) keys.push_back(ProcFS::processKey(pid, reading.startTime));
    std::unordered_set<std::string_view> live(keys.begin(), keys.end());

    // One moment for every age below.
    const Date now = state.clock->now();
    const double uptime = state.clock->uptime();

    HungMarks kept;
    if (const auto marks = NorvoStore::readJSON<HungMarks>(hungFile())) {
        for (const auto& [key, mark] : *marks)
            if (live.contains(key) && now.since(mark.since) < markKeptSeconds) kept.emplace(key, mark);
    }

    std::unordered_set<std::string> skip;
    {
        std::lock_guard guard(state.lock);
        for (const auto& [key, entry] : state.inFlight) skip.insert(key);
    }
    const auto skipped = [&](const std::string& key) { return !skip.empty() && skip.contains(key); };
    const bool retry = state.retryHung.load();
    for (const auto& [key, mark] : kept)
        if (!retry || now.since(mark.since) < retryMarkedSeconds) skip.insert(key);

    const auto box = std::make_shared<Box>();
    {
        std::lock_guard guard(state.argumentLock);
        std::erase_if(state.argumentCache, [&](const auto& entry) { return !live.contains(entry.first); });
    }

    std::vector<Job> jobs;
    jobs.reserve(readings.size());
    {
        auto key = keys.begin();
        for (const auto& [pid, reading] : readings) {
            const std::string& processKey = *key++;
            if (skipped(processKey)) continue;
            jobs.push_back({pid, reading.uid, reading.startTime, reading.name, cheapRecords.at(pid).counters, processKey});
        }
    }

    // The batches wait in a queue that the workers take them from in order, as a
    // concurrent queue hands its work to a few threads.
    const auto queue = std::make_shared<BatchQueue>();
    queue->batches = batches(std::move(jobs));
    Group group;
    for (std::size_t i = 0; i < std::min(detailWorkers, queue->batches.size()); ++i) {
        group.async(state.pool, [state = state_, box, queue] {
            while (const auto* batch = queue->next()) runBatch(state, box, *batch);
        });
    }
    group.wait(deadline);

    std::map<int32_t, Details> details;
    std::unordered_set<std::string> done;
    {
        std::lock_guard guard(box->lock);
        // Taken whole: what a late worker stores afterwards is never looked at.
        details = std::move(box->details);
        done = std::move(box->done);
        box->details.clear();
        box->done.clear();
    }

    std::vector<std::pair<std::string, std::string>> stuck;
    {
        std::lock_guard guard(state.lock);
        for (const auto& [key, entry] : state.inFlight)
            if (uptime - entry.started >= hungAfterSeconds) stuck.emplace_back(key, entry.name);
    }

    HungMarks marks;
    for (const auto& [key, mark] : kept)
        if (!done.contains(key)) marks.emplace(key, mark);
    for (const auto& [key, name] : stuck) marks[key] = NorvoStore::HungMark{name, now};

    bool write = keysOf(marks) != keysOf(kept);
    if (!write && !stuck.empty()) {
        std::lock_guard guard(state.lock);
        write = !state.hungWritten || uptime - *state.hungWritten > rewriteStuckSeconds;
    }
    if (write) {
        NorvoStore::writeJSON(marks, hungFile());
        std::lock_guard guard(state.lock);
        state.hungWritten = uptime;
    }

    {
        std::map<std::string, std::string> names;
        for (const auto& [key, mark] : marks) names.emplace(key, mark.name);
        std::lock_guard guard(state.lock);
        state.hung = std::move(names);
    }

    for (auto& [pid, found] : details) {
        if (const auto reading = readings.find(pid); reading != readings.end()) apply(reading->second, std::move(found));
    }
    return readings;
}

std::map<int32_t, ProcessTable::Cheap> ProcessTable::basics(const std::vector<int32_t>& pids) const {
    std::map<int32_t, Cheap> records;
    for (const int32_t pid : pids)
        if (auto record = cheap(pid)) records.emplace(pid, std::move(*record));
    return records;
}

std::vector<ProcFS::Stat> ProcessTable::lastScan() const {
    std::lock_guard guard(state_->lock);
    return state_->scan;
}

std::map<std::string, std::string> ProcessTable::hung() const {
    std::lock_guard guard(state_->lock);
    return state_->hung;
}

bool ProcessTable::retryHung() const { return state_->retryHung.load(); }

void ProcessTable::setRetryHung(bool retry) { state_->retryHung.store(retry); }

std::vector<int32_t> ProcessTable::allPids() const {
    auto pids = state_->source->allPids();
    std::erase_if(pids, [](int32_t pid) { return pid <= 0; });
    return pids;
}

std::optional<ProcessTable::Cheap> ProcessTable::cheap(int32_t pid) const {
    auto record = state_->source->basic(pid);
    if (!record) return std::nullopt;
    Cheap cheap;
    cheap.reading.pid = pid;
    cheap.reading.ppid = record->ppid;
    cheap.reading.uid = record->uid;
    cheap.reading.name = decodingUTF8(record->name);
    cheap.reading.startTime = record->startTime;
    cheap.reading.responsiblePid = pid;
    cheap.state = record->state;
    cheap.counters = std::move(record->counters);
    return cheap;
}

std::optional<ProcessReading> ProcessTable::basic(int32_t pid) const {
    auto record = cheap(pid);
    if (!record) return std::nullopt;
    return std::move(record->reading);
}

ProcessTable::Details ProcessTable::details(int32_t pid, uint32_t uid, uint64_t startTime, bool useCache) const {
    if (!useCache) return readDetails(*state_, pid, uid, nullptr);
    const std::string key = ProcFS::processKey(pid, startTime);
    return readDetails(*state_, pid, uid, &key);
}

ProcessTable::Arguments ProcessTable::arguments(int32_t pid) const { return readArguments(*state_->source, pid); }

std::optional<ProcessReading> ProcessTable::readPid(int32_t pid) const {
    auto reading = basic(pid);
    if (reading) apply(*reading, details(pid, reading->uid, 0, false));
    return reading;
}

std::optional<uint64_t> ProcessTable::privateBytes(int32_t pid) const { return state_->source->privateBytes(pid); }

std::filesystem::path ProcessTable::hungFile() const { return state_->store / "hung-v2.json"; }

std::vector<std::string> ProcessTable::inFlight() const {
    std::vector<std::string> keys;
    std::lock_guard guard(state_->lock);
    for (const auto& [key, entry] : state_->inFlight) keys.push_back(key);
    return keys;
}

std::size_t ProcessTable::argumentCacheSize() const {
    std::lock_guard guard(state_->argumentLock);
    return state_->argumentCache.size();
}

// ---- Pure helpers -------------------------------------------------------------------------

namespace {

struct BundleCache {
    std::mutex lock;
    std::unordered_map<std::string, std::optional<std::string>> entries;
};

BundleCache& bundleCache() {
    static BundleCache* const cache = new BundleCache;  // outlives every worker at exit
    return *cache;
}

}  // namespace

std::optional<std::string> ProcessTable::outermostBundle(std::string_view path) {
    auto& cache = bundleCache();
    std::lock_guard guard(cache.lock);
    std::string key(path);
    if (const auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
    if (cache.entries.size() > bundleCacheLimit) cache.entries.clear();
    std::optional<std::string> bundle;
    if (const auto at = path.find(".app/"); at != std::string_view::npos) bundle = std::string(path.substr(0, at + 4));
    else if (path.ends_with(".app")) bundle = key;
    cache.entries.emplace(std::move(key), bundle);
    return bundle;
}

std::size_t ProcessTable::bundleCacheSize() {
    auto& cache = bundleCache();
    std::lock_guard guard(cache.lock);
    return cache.entries.size();
}

std::string ProcessTable::joinedArguments(std::string_view commandLine) {
    // A process that rewrote its title pads the old argument area with NULs.
    while (!commandLine.empty() && commandLine.back() == '\0') commandLine.remove_suffix(1);
    std::string joined(commandLine);
    std::replace(joined.begin(), joined.end(), '\0', ' ');
    joined = decodingUTF8(joined);
    // No character is shorter than a byte: short texts need no counting.
    if (joined.size() <= argumentCharacters) return joined;
    return truncatedCharacters(joined, argumentCharacters, "…");
}

std::string ProcessTable::lastPathComponent(std::string_view path) {
    if (path.empty()) return {};
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    path = path.substr(0, end + 1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::vector<ProcessTable::Job>> ProcessTable::batches(std::vector<Job> jobs) {
    std::vector<std::vector<Job>> result;
    for (std::size_t start = 0; start < jobs.size(); start += batchSize) {
        const auto end = std::min(jobs.size(), start + batchSize);
        result.emplace_back(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(start)),
                            std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return result;
}

void apply(ProcessReading& reading, const ProcessTable::Details& details) { apply(reading, ProcessTable::Details(details)); }

void apply(ProcessReading& reading, ProcessTable::Details&& details) {
    reading.path = std::move(details.path);
    reading.arguments = std::move(details.arguments);
    if (!reading.path.empty()) reading.name = ProcessTable::lastPathComponent(reading.path);
    reading.cpuNanos = details.cpuNanos;
    reading.footprintBytes = details.footprint;
    reading.residentBytes = details.resident;
    reading.diskReadBytes = details.diskRead;
    reading.diskWriteBytes = details.diskWrite;
    reading.responsiblePid = details.responsiblePid.value_or(reading.pid);
    reading.readyThreads = details.readyThreads;
}

}  // namespace norvo
