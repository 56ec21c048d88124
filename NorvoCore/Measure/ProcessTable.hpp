// The process half of every sample: every process of the machine read once, the cheap
// record of each on the caller's thread and the costly details in parallel batches that
// are waited for only until a deadline. A process whose details take 5 seconds or more
// is marked hung in "hung-v2.json" in the store folder, so that neither this process nor
// another front end waits for it again while the mark stays.
//
// Processes are told apart by their process key: pid and start time, written
// "pid:startSeconds" in the hung marks and wherever a key is handed out. A read makes
// the written form only for the few processes that are marked or in flight; everything
// else a read keeps per process sits in flat lists in pid order, so that a read of a
// thousand processes makes few allocations beyond the readings it returns.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class ProcessTable final {
public:
    // The costly part of one process.
    struct Details {
        std::string path;       // empty when not read
        std::string arguments;  // joined by spaces, at most 400 characters plus "…"; empty when not read
        std::optional<uint64_t> cpuNanos;
        std::optional<uint64_t> footprint;
        std::optional<uint64_t> resident;
        std::optional<uint64_t> diskRead;
        std::optional<uint64_t> diskWrite;
        std::optional<int32_t> responsiblePid;  // absent where the system has no such notion
        std::optional<int64_t> readyThreads;
    };

    // The executable path and the joined arguments of one process.
    struct Arguments {
        std::string path;
        std::string arguments;
    };

    // Path, arguments and responsible pid of one process, read once per process key.
    struct Cached;

    // One entry of a detail batch.
    struct Job {
        int32_t pid = 0;
        uint32_t uid = 0;
        uint64_t startTime = 0;
        std::string name;
        // The counters that came with the cheap record, if any: the details then read
        // only what they lack. They reach the reading only with the details.
        std::optional<ProcessSource::Usage> counters = std::nullopt;
        // What the argument cache held for this process when the batches were made;
        // none: the worker reads it and fills the cache.
        std::shared_ptr<const Cached> cached = nullptr;
    };

    static constexpr std::size_t batchSize = 48;
    // Workers that share the batches of one read. The work is the kernel's (it writes
    // every file it is asked for), so more workers only wait for each other's locks;
    // two keep one process stuck in the kernel from holding up the other batches.
    static constexpr std::size_t detailWorkers = 2;
    static constexpr double hungAfterSeconds = 5;        // in flight this long: marked hung
    static constexpr double markKeptSeconds = 1800;      // a mark keeps its process from being read
    static constexpr double retryMarkedSeconds = 120;    // the same with `retryHung`
    static constexpr double rewriteStuckSeconds = 60;    // renewed marks alone are written this seldom
    static constexpr std::size_t argumentCharacters = 400;
    static constexpr std::size_t bundleCacheLimit = 20000;

    // `store` is the folder that holds "hung-v2.json".
    ProcessTable(std::shared_ptr<ProcessSource> source, std::shared_ptr<Clock> clock, std::filesystem::path store);
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The machine's processes, the system clock and the store folder; made on first use
    // and kept for the life of the process.
    static ProcessTable& shared();

    // Every process whose cheap record can be read, whatever its owner. Details that did
    // not arrive within `deadline` seconds (counted from the last batch's submission)
    // leave the cheap values in place. Never fails.
    std::map<int32_t, ProcessReading> read(double deadline);

    // The kernel's record of every process of the last read: pid, parent, short name and
    // state (the other fields are 0), in pid order. Reports that need no more than that
    // (the zombie report) take it instead of reading every process again.
    std::vector<ProcFS::Stat> lastScan() const;

    // The hung marks kept by the last read: process key → process name.
    std::map<std::string, std::string> hung() const;
    // When true, a hung mark older than 120 seconds no longer keeps its process from
    // being read.
    bool retryHung() const;
    void setRetryHung(bool retry);

    // ---- Readers, one process at a time, on the caller's thread ---------------------
    std::vector<int32_t> allPids() const;
    // The cheap record: no path, arguments or counters; the responsible pid is its own.
    std::optional<ProcessReading> basic(int32_t pid) const;
    // Arguments of other users' processes are never read. With `useCache`, path,
    // arguments and responsible pid are read once per process key.
    Details details(int32_t pid, uint32_t uid, uint64_t startTime, bool useCache) const;
    Arguments arguments(int32_t pid) const;
    // The cheap record with details, without the cache.
    std::optional<ProcessReading> readPid(int32_t pid) const;
    std::optional<uint64_t> privateBytes(int32_t pid) const;

    std::filesystem::path hungFile() const;
    // The keys of the processes whose details a worker is reading now.
    std::vector<std::string> inFlight() const;
    std::size_t argumentCacheSize() const;

    // ---- Pure helpers ---------------------------------------------------------------
    // `norvo::outermostBundle` of the path, cached for every process of this program.
    static std::optional<std::string> outermostBundle(std::string_view path);
    static std::size_t bundleCacheSize();
    // An argument block (each argument ending in NUL) as one text: arguments joined by
    // single spaces, ill-formed UTF-8 repaired, cut to 400 characters plus "…".
    static std::string joinedArguments(std::string_view commandLine);
    // The last component of a path as people read it ("/usr/bin/" gives "bin").
    static std::string lastPathComponent(std::string_view path);
    // The jobs in batches of 48, in order; the last holds the rest.
    static std::vector<std::vector<Job>> batches(std::vector<Job> jobs);

    struct State;

private:
    struct Cheap {
        ProcessReading reading;
        char state = '?';
        std::optional<ProcessSource::Usage> counters;
    };
    std::optional<Cheap> cheap(int32_t pid) const;

    std::shared_ptr<State> state_;
};

// Merges details into a reading: path and arguments (and the name, from a non-empty
// path), the counters, the responsible pid (its own when unknown) and the thread count.
void apply(ProcessReading& reading, const ProcessTable::Details& details);
void apply(ProcessReading& reading, ProcessTable::Details&& details);

}  // namespace norvo
