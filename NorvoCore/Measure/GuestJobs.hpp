// The jobs that other machines run here, registered in "guest-jobs.json" in the store
// folder so that every process of the system knows which processes are guests. The file
// exists only while the registry holds a job.
//
// Every operation takes the store folder last, defaulting to `NorvoStore::root()`.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo {

struct GuestJob {
    int32_t pid = 0;    // the job's main process
    std::string host;   // the machine that sent it
    std::string label;  // for display
    Date started;
    std::optional<std::string> repoKey;
    std::optional<std::vector<int32_t>> paused;  // the job's pids stopped now
    std::optional<Date> pausedSince;
    std::optional<std::string> pausedReason;

    GuestJob() = default;
    // A running job.
    GuestJob(int32_t pid, std::string host, std::string label, Date started,
             std::optional<std::string> repoKey = std::nullopt);

    friend bool operator==(const GuestJob&, const GuestJob&) = default;

    NORVO_CODING(GuestJob, pid, host, label, started, repoKey, paused, pausedSince, pausedReason)
};

// The registry. The four changing operations hold one lock of this process from their
// read to their write; the readers take none. Between processes there is no lock.
struct GuestJobs {
    static std::filesystem::path url(const std::filesystem::path& store = NorvoStore::root());
    // Dates as seconds since 1970, with fraction.
    static const Coder& encoder();
    static const Coder& decoder();

    // A pid above 0 whose process exists (signal 0 succeeds or is refused for lack of
    // permission: another user's process is live too): `Processes::alive`.
    static bool isLive(int32_t pid);

    // The live jobs, in file order; a missing or unreadable file is an empty registry.
    static std::vector<GuestJob> load(const std::filesystem::path& store = NorvoStore::root());
    // Every stored job, live or not.
    static std::vector<GuestJob> all(const std::filesystem::path& store = NorvoStore::root());
    static std::set<int32_t> pids(const std::filesystem::path& store = NorvoStore::root());
    // The paused pids of all live jobs.
    static std::set<int32_t> heldPids(const std::filesystem::path& store = NorvoStore::root());

    // Replaces a job with the same pid, at the end; drops ended jobs.
    static void add(const GuestJob& job, const std::filesystem::path& store = NorvoStore::root());
    // A non-empty list pauses (keeping the first pause's date); none or empty resumes.
    static void setPaused(int32_t pid, const std::optional<std::vector<int32_t>>& pids,
                          const std::optional<std::string>& reason, Date now,
                          const std::filesystem::path& store = NorvoStore::root());
    // Drops the job and ended jobs.
    static void remove(int32_t pid, const std::filesystem::path& store = NorvoStore::root());
    // Drops the jobs of these pids, live or not; keeps other ended jobs.
    static void remove(const std::set<int32_t>& pids, const std::filesystem::path& store = NorvoStore::root());

    // The roots and all their descendants over a map of pid to parent pid.
    static std::set<int32_t> trees(const std::set<int32_t>& roots, const std::map<int32_t, int32_t>& parents);
    static std::set<int32_t> descendants(const std::set<int32_t>& roots, const std::map<int32_t, int32_t>& parents) {
        return trees(roots, parents);
    }

    // Writes the list whole, or removes the file when the list is empty.
    static void save(const std::vector<GuestJob>& jobs, const std::filesystem::path& store = NorvoStore::root());
};

}  // namespace norvo
