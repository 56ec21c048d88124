/*
 * Keeps the registry of guest jobs as one JSON file that is read and rewritten whole. Each change
 * takes the process-wide lock, loads the list, edits it in memory and saves it, so two threads
 * can't overwrite each other's change. Most paths go through load(), which filters out ended jobs,
 * so a change through it also purges them from the file. trees() is separate from the file: it
 * expands root pids to their descendants.
 */
#include "NorvoCore/Measure/GuestJobs.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Measure/Processes.hpp"

#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace norvo {

namespace {

// The mutex is not recursive, so a changing operation must not call another one while it holds the
// lock; load() and save() don't take it.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::vector<GuestJob> liveOnly(std::vector<GuestJob> jobs) {
    std::erase_if(jobs, [](const GuestJob& job) { return !GuestJobs::isLive(job.pid); });
    return jobs;
}

}  // namespace

GuestJob::GuestJob(int32_t pid, std::string host, std::string label, Date started, std::optional<std::string> repoKey)
    : pid(pid), host(std::move(host)), label(std::move(label)), started(started), repoKey(std::move(repoKey)) {}

std::filesystem::path GuestJobs::url(const std::filesystem::path& store) { return store / "guest-jobs.json"; }

const Coder& GuestJobs::encoder() {
    static const Coder coder{.dates = DateForm::secondsSince1970, .text = {}};
    return coder;
}

// Sharing one coder keeps the date form the same for reading and writing.
const Coder& GuestJobs::decoder() { return encoder(); }

bool GuestJobs::isLive(int32_t pid) { return Processes::alive(pid); }

std::vector<GuestJob> GuestJobs::all(const std::filesystem::path& store) {
    const auto bytes = readFile(url(store));
    if (!bytes) return {};
    return decoder().decode<std::vector<GuestJob>>(*bytes).value_or(std::vector<GuestJob>{});
}

std::vector<GuestJob> GuestJobs::load(const std::filesystem::path& store) { return liveOnly(all(store)); }

std::set<int32_t> GuestJobs::pids(const std::filesystem::path& store) {
    std::set<int32_t> result;
    for (const auto& job : load(store)) result.insert(job.pid);
    return result;
}

std::set<int32_t> GuestJobs::heldPids(const std::filesystem::path& store) {
    std::set<int32_t> result;
    // Paused pids of a job whose main process has ended are left out, because load() has already
    // dropped that job.
    for (const auto& job : load(store))
        if (job.paused) result.insert(job.paused->begin(), job.paused->end());
    return result;
}

void GuestJobs::add(const GuestJob& job, const std::filesystem::path& store) {
    std::lock_guard guard(registryLock());
    auto jobs = load(store);
    std::erase_if(jobs, [&](const GuestJob& other) { return other.pid == job.pid; });
    jobs.push_back(job);
    save(jobs, store);
}

void GuestJobs::setPaused(int32_t pid, const std::optional<std::vector<int32_t>>& pids,
                          const std::optional<std::string>& reason, Date now, const std::filesystem::path& store) {
    std::lock_guard guard(registryLock());
    auto jobs = load(store);
    for (auto& job : jobs) {
        if (job.pid != pid) continue;
        if (pids && !pids->empty()) {
            job.paused = pids;
            // Pausing 5 and later 5 and 6 replaces the list and the reason but leaves the first
            // date, until a resume clears all three.
            if (!job.pausedSince) job.pausedSince = now;
            job.pausedReason = reason;
        } else {
            job.paused.reset();
            job.pausedSince.reset();
            job.pausedReason.reset();
        }
    }
    // The save happens even when no job has this pid, which still purges ended jobs.
    save(jobs, store);
}

void GuestJobs::remove(int32_t pid, const std::filesystem::path& store) {
    std::lock_guard guard(registryLock());
    auto jobs = load(store);
    std::erase_if(jobs, [&](const GuestJob& job) { return job.pid == pid; });
    save(jobs, store);
}

void GuestJobs::remove(const std::set<int32_t>& pids, const std::filesystem::path& store) {
    std::lock_guard guard(registryLock());
    // Reads with all() rather than load(), so ended jobs that aren't named here survive the
    // rewrite.
    auto jobs = all(store);
    std::erase_if(jobs, [&](const GuestJob& job) { return pids.contains(job.pid); });
    save(jobs, store);
}

std::set<int32_t> GuestJobs::trees(const std::set<int32_t>& roots, const std::map<int32_t, int32_t>& parents) {
    if (roots.empty()) return {};
    std::map<int32_t, std::vector<int32_t>> children;
    // Inverts the map so that the walk can go from parent to children.
    for (const auto& [pid, parent] : parents) children[parent].push_back(pid);
    std::set<int32_t> result;
    std::vector<int32_t> work(roots.begin(), roots.end());
    while (!work.empty()) {
        const int32_t pid = work.back();
        work.pop_back();
        // A pid already in the result is not expanded again, so overlapping roots cost nothing
        // extra and a loop in the parent map can't run forever. With parents 20→10 and 30→20, root
        // 10 gives 10, 20 and 30.
        if (!result.insert(pid).second) continue;
        if (const auto found = children.find(pid); found != children.end())
            work.insert(work.end(), found->second.begin(), found->second.end());
    }
    return result;
}

void GuestJobs::save(const std::vector<GuestJob>& jobs, const std::filesystem::path& store) {
    makeFolders(store);
    const auto file = url(store);
    if (jobs.empty()) {
        ::unlink(file.c_str());
        return;
    }
    // If encoding fails, nothing is written and the existing file stays.
    if (const auto bytes = encoder().encode(jobs)) writeFileAtomically(file, *bytes);
}

}  // namespace norvo
