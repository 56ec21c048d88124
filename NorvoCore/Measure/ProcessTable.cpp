#include "NorvoCore/Measure/ProcessTable.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <compare>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unistd.h>

namespace norvo {

struct ProcessTable::Cached {
    uint64_t startTime = 0;  // of the process it was read for
    std::string path;
    std::string arguments;
    std::optional<int32_t> responsiblePid;
};

namespace {

// A process key as numbers; its written form is `ProcFS::processKey`.
struct Key {
    int32_t pid = 0;
    uint64_t startTime = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
};

std::string written(const Key& key) { return ProcFS::processKey(key.pid, key.startTime); }

// The key a written one stands for; none for a text that no process key is written as.
std::optional<Key> parsed(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Key key;
    const char* end = text.data() + colon;
    if (std::from_chars(text.data(), end, key.pid).ptr != end) return std::nullopt;
    if (std::from_chars(end + 1, text.data() + text.size(), key.startTime).ptr != text.data() + text.size())
        return std::nullopt;
    if (written(key) != text) return std::nullopt;  // "010:5" is no process's key
    return key;
}

// The results of one read's batch workers: one per job, in job order, each published by
// its flag once it is whole. The read looks only at published results, so a worker that
// returns after the deadline writes where nobody looks.
struct Box {
    explicit Box(std::size_t jobs) : details(jobs), done(jobs) {}
    std::vector<ProcessTable::Details> details;
    std::vector<std::atomic<bool>> done;
};

using HungMarks = std::map<std::string, NorvoStore::HungMark>;

// The batches of one read; each is taken by one worker.
struct BatchQueue {
    std::vector<std::vector<ProcessTable::Job>> batches;
    std::atomic<std::size_t> taken{0};
    uint32_t me = 0;  // the reading user

    // The next batch and the index of its first job; none when all are taken.
    std::pair<const std::vector<ProcessTable::Job>*, std::size_t> next() {
        const std::size_t at = taken.fetch_add(1);
        if (at >= batches.size()) return {nullptr, 0};
        return {&batches[at], at * ProcessTable::batchSize};
    }
    std::size_t size() const { return batches.empty() ? 0 : (batches.size() - 1) * ProcessTable::batchSize + batches.back().size(); }
    const ProcessTable::Job& job(std::size_t index) const {
        return batches[index / ProcessTable::batchSize][index % ProcessTable::batchSize];
    }
};

// What one batch worker reads now. Each worker has its own, so that marking a process
// in flight takes no lock the other workers take; reads look at all of them, those of
// workers still stuck from earlier reads among them.
struct Worker {
    std::mutex lock;
    const ProcessTable::Job* job = nullptr;  // none between processes; lives in the worker's queue
    double started = 0;                      // monotonic seconds of the clock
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

    // Guards workers, hung, hungWritten and scan.
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Worker>> workers;  // those running now
    std::map<std::string, std::string> hung;
    std::vector<ProcFS::Stat> scan;
    std::optional<double> hungWritten;  // monotonic seconds; none is the distant past

    mutable std::mutex argumentLock;
    // By pid; an entry serves only the process of its start time.
    std::unordered_map<int32_t, std::shared_ptr<const Cached>> argumentCache;

    // The processes the workers read now, with when they started on them and their names.
    struct Current {
        Key key;
        std::string name;
        double started = 0;
    };
    std::vector<Current> inFlight() const {
        std::vector<Current> current;
        std::lock_guard guard(lock);
        for (const auto& worker : workers) {
            std::lock_guard reading(worker->lock);
            if (worker->job)
                current.push_back({{worker->job->pid, worker->job->startTime}, worker->job->name, worker->started});
        }
        return current;
    }
};

namespace {

ProcessTable::Arguments readArguments(ProcessSource& source, int32_t pid) {
    ProcessTable::Arguments result;
    if (const auto path = source.executablePath(pid)) result.path = decodingUTF8(*path);
    if (const auto block = source.commandLine(pid)) result.arguments = ProcessTable::joinedArguments(*block);
    return result;
}

// Path, arguments (never of another user's process) and responsible pid, afresh.
ProcessTable::Cached readCached(ProcessSource& source, int32_t pid, uint32_t uid, uint64_t startTime, uint32_t me) {
    ProcessTable::Cached cached;
    cached.startTime = startTime;
    if (uid == me) {
        auto arguments = readArguments(source, pid);
        cached.path = std::move(arguments.path);
        cached.arguments = std::move(arguments.arguments);
    }
    cached.responsiblePid = source.responsiblePid(pid);
    return cached;
}

// The details of one process. With `useCache`, path, arguments and responsible pid come
// from `cached` when it is given, else they are read and stored in the argument cache.
// The counters are read at every call, after the arguments.
ProcessTable::Details readDetails(ProcessTable::State& state, int32_t pid, uint32_t uid, uint64_t startTime,
                                  uint32_t me, bool useCache, const ProcessTable::Cached* cached,
                                  const std::optional<ProcessSource::Usage>& cheap) {
    ProcessTable::Details details;
    if (cached) {
        details.path = cached->path;
        details.arguments = cached->arguments;
        details.responsiblePid = cached->responsiblePid;
    } else {
        auto fresh = readCached(*state.source, pid, uid, startTime, me);
        details.path = fresh.path;
        details.arguments = fresh.arguments;
        details.responsiblePid = fresh.responsiblePid;
        if (useCache) {
            auto entry = std::make_shared<const ProcessTable::Cached>(std::move(fresh));
            std::lock_guard guard(state.argumentLock);
            state.argumentCache.insert_or_assign(pid, std::move(entry));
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

// One worker: takes batches until none is left, each process marked in flight while its
// details are read.
void work(const std::shared_ptr<ProcessTable::State>& state, Box& box, BatchQueue& queue) {
    const auto worker = std::make_shared<Worker>();
    {
        std::lock_guard guard(state->lock);
        state->workers.push_back(worker);
    }
    while (true) {
        const auto [batch, first] = queue.next();
        if (!batch) break;
        for (std::size_t i = 0; i < batch->size(); ++i) {
            const ProcessTable::Job& job = (*batch)[i];
            const double started = state->clock->uptime();
            {
                std::lock_guard guard(worker->lock);
                worker->job = &job;
                worker->started = started;
            }
            auto details = readDetails(*state, job.pid, job.uid, job.startTime, queue.me, true, job.cached.get(),
                                       job.counters);
            {
                std::lock_guard guard(worker->lock);
                worker->job = nullptr;
            }
            box.details[first + i] = std::move(details);
            box.done[first + i].store(true, std::memory_order_release);
        }
    }
    std::lock_guard guard(state->lock);
    std::erase(state->workers, worker);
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
    // One moment for every age below.
    const Date now = state.clock->now();
    const double uptime = state.clock->uptime();
    const bool retry = state.retryHung.load();

    // Skipped: what a worker reads now, and what a mark younger than its age keeps.
    std::vector<Key> skip;
    for (const auto& current : state.inFlight()) skip.push_back(current.key);
    std::vector<std::pair<Key, HungMarks::const_iterator>> marked;  // young enough to be kept while live
    const auto onDisk = NorvoStore::readJSON<HungMarks>(hungFile()).value_or(HungMarks{});
    for (auto mark = onDisk.begin(); mark != onDisk.end(); ++mark) {
        const auto key = parsed(mark->first);
        if (!key || now.since(mark->second.since) >= markKeptSeconds) continue;
        marked.emplace_back(*key, mark);
        if (!retry || now.since(mark->second.since) < retryMarkedSeconds) skip.push_back(*key);
    }
    std::sort(skip.begin(), skip.end());

    // The cheap records, in pid order, and the jobs of those not skipped.
    std::vector<int32_t> pids = allPids();
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::map<int32_t, ProcessReading> readings;
    std::vector<Key> live;
    live.reserve(pids.size());
    std::vector<ProcFS::Stat> scan;
    scan.reserve(pids.size());
    std::vector<Job> jobs;
    jobs.reserve(pids.size());
    for (const int32_t pid : pids) {
        auto record = cheap(pid);
        if (!record) continue;
        const ProcessReading& reading = readings.emplace_hint(readings.end(), pid, std::move(record->reading))->second;
        scan.push_back({.pid = pid, .ppid = reading.ppid, .name = reading.name, .state = record->state});
        const Key key{pid, reading.startTime};
        live.push_back(key);
        if (!skip.empty() && std::binary_search(skip.begin(), skip.end(), key)) continue;
        jobs.push_back({pid, reading.uid, reading.startTime, reading.name, std::move(record->counters)});
    }
    {
        std::lock_guard guard(state.lock);
        state.scan = std::move(scan);
    }
    const auto isLive = [&](const Key& key) { return std::binary_search(live.begin(), live.end(), key); };

    std::erase_if(marked, [&](const auto& entry) { return !isLive(entry.first); });
    HungMarks kept;
    for (const auto& [key, mark] : marked) kept.emplace(mark->first, mark->second);

    // The argument cache keeps only live processes; every job takes what it holds.
    {
        std::lock_guard guard(state.argumentLock);
        std::erase_if(state.argumentCache,
                      [&](const auto& entry) { return !isLive({entry.first, entry.second->startTime}); });
        for (Job& job : jobs)
            if (const auto found = state.argumentCache.find(job.pid);
                found != state.argumentCache.end() && found->second->startTime == job.startTime)
                job.cached = found->second;
    }

    // A process whose path and arguments are cached and whose counters the source gives
    // without reading anything (it has not run since they were read) has its details
    // made here: no worker is needed for what cannot block.
    std::vector<Key> answered;  // in pid order
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            std::optional<ProcessSource::Usage> usage;
            if (job.cached && job.counters) usage = state.source->knownUsage(job.pid, *job.counters);
            if (!usage) {
                if (kept != i) jobs[kept] = std::move(job);
                ++kept;
                continue;
            }
            Details details;
            details.path = job.cached->path;
            details.arguments = job.cached->arguments;
            details.responsiblePid = job.cached->responsiblePid;
            details.cpuNanos = usage->cpuNanos;
            details.footprint = usage->footprint;
            details.resident = usage->resident;
            details.diskRead = usage->diskRead;
            details.diskWrite = usage->diskWrite;
            details.readyThreads = usage->runningThreads;
            if (const auto reading = readings.find(job.pid); reading != readings.end())
                apply(reading->second, std::move(details));
            answered.push_back({job.pid, job.startTime});
        }
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(kept), jobs.end());
    }

    // The batches wait in a queue that the workers take them from in order, as a
    // concurrent queue hands its work to a few threads.
    const auto queue = std::make_shared<BatchQueue>();
    queue->me = static_cast<uint32_t>(::getuid());
    queue->batches = batches(std::move(jobs));
    const auto box = std::make_shared<Box>(queue->size());
    Group group;
    for (std::size_t i = 0; i < std::min(detailWorkers, queue->batches.size()); ++i) {
        group.async(state.pool, [state = state_, box, queue] { work(state, *box, *queue); });
    }
    group.wait(deadline);

    // Whether the details of a process were published in time; what a late worker
    // publishes afterwards is never looked at.
    std::vector<bool> published(queue->size());
    for (std::size_t i = 0; i < published.size(); ++i) published[i] = box->done[i].load(std::memory_order_acquire);
    const auto done = [&](const Key& key) {
        if (std::binary_search(answered.begin(), answered.end(), key)) return true;
        std::size_t low = 0, high = queue->size();  // jobs are in pid order
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (queue->job(middle).pid < key.pid) low = middle + 1;
            else high = middle;
        }
        return low < queue->size() && queue->job(low).pid == key.pid && queue->job(low).startTime == key.startTime &&
               published[low];
    };

    HungMarks marks;
    for (const auto& [key, mark] : marked)
        if (!done(key)) marks.emplace(mark->first, mark->second);
    bool stuck = false;
    for (const auto& current : state.inFlight()) {
        if (uptime - current.started < hungAfterSeconds) continue;
        marks[written(current.key)] = NorvoStore::HungMark{current.name, now};
        stuck = true;
    }

    bool write = keysOf(marks) != keysOf(kept);
    if (!write && stuck) {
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

    auto reading = readings.begin();
    for (std::size_t i = 0; i < published.size(); ++i) {
        if (!published[i]) continue;
        const int32_t pid = queue->job(i).pid;
        while (reading != readings.end() && reading->first < pid) ++reading;
        if (reading != readings.end() && reading->first == pid) apply(reading->second, std::move(box->details[i]));
    }
    return readings;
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
    // Plain ASCII, as nearly every kernel name is, needs no repair.
    const bool ascii = std::all_of(record->name.begin(), record->name.end(), [](char c) { return (c & 0x80) == 0; });
    cheap.reading.name = ascii ? std::move(record->name) : decodingUTF8(record->name);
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
    const auto me = static_cast<uint32_t>(::getuid());
    std::shared_ptr<const Cached> cached;
    if (useCache) {
        std::lock_guard guard(state_->argumentLock);
        if (const auto found = state_->argumentCache.find(pid);
            found != state_->argumentCache.end() && found->second->startTime == startTime)
            cached = found->second;
    }
    return readDetails(*state_, pid, uid, startTime, me, useCache, cached.get(), std::nullopt);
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
    for (const auto& current : state_->inFlight()) keys.push_back(written(current.key));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::size_t ProcessTable::argumentCacheSize() const {
    std::lock_guard guard(state_->argumentLock);
    return state_->argumentCache.size();
}

// ---- Pure helpers -------------------------------------------------------------------------

namespace {

// Looked up by the path as it is, without a copy: every process's path is looked up
// several times at every sample.
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct BundleCache {
    std::mutex lock;
    std::unordered_map<std::string, std::optional<std::string>, PathHash, std::equal_to<>> entries;
};

BundleCache& bundleCache() {
    static BundleCache* const cache = new BundleCache;  // outlives every worker at exit
    return *cache;
}

}  // namespace

std::optional<std::string> ProcessTable::outermostBundle(std::string_view path) {
    auto& cache = bundleCache();
    std::lock_guard guard(cache.lock);
    if (const auto found = cache.entries.find(path); found != cache.entries.end()) return found->second;
    if (cache.entries.size() > bundleCacheLimit) cache.entries.clear();
    auto bundle = norvo::outermostBundle(path);
    cache.entries.emplace(std::string(path), bundle);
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
