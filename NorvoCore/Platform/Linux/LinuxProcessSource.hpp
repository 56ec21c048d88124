// Processes as Linux's /proc shows them, through the library's one /proc reader. The
// files read at every sample stay open between reads.
//
// Reading what changed: "stat" is read for every process at every read; the costlier
// files only when what they show can have changed since they were last read. A process
// whose "stat" shows the same processor time, page faults, memory and thread count as
// then, and that is neither running nor waiting for a device now, has not run since:
// it did no input or output, started or ended no thread, changed neither its owner nor
// its memory, so its "status" (owner, anonymous and swapped memory), "io" and thread
// states are taken from the last read. A kernel thread's owner never changes, so its
// "status" is read once.
#pragma once
#include "NorvoCore/Platform/Linux/KeptProcFiles.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace norvo {

class LinuxProcessSource final : public ProcessSource {
public:
    struct Options {
        bool readWhatChanged = true;  // false reads every file at every read
        std::string root = std::string(ProcFS::root);
        std::optional<std::size_t> keptFiles;  // the kept files' budget; by default `KeptProcFiles`'s
    };

    LinuxProcessSource();
    explicit LinuxProcessSource(Options options);

    // Also closes the kept files of the processes that are gone and forgets them.
    std::vector<int32_t> allPids() override;
    // "stat" (parent, name, start, state, processor time, resident memory, threads) and
    // "status" (owner, anonymous and swapped memory) where it can have changed.
    std::optional<Basic> basic(int32_t pid) override;
    std::optional<std::string> executablePath(int32_t pid) override;
    std::optional<std::string> commandLine(int32_t pid) override;
    // With the cheap record's counters: "io" and the threads' own states, where they can
    // have changed since the last cheap record. Without: every counter afresh.
    Usage usage(int32_t pid, const std::optional<Usage>& cheap) override;
    // For a process that has not run since its counters were read: those counters.
    std::optional<Usage> knownUsage(int32_t pid, const Usage& cheap) override;
    std::optional<uint64_t> privateBytes(int32_t pid) override;
    std::optional<int32_t> responsiblePid(int32_t pid) override;

    std::size_t keptFiles() const { return files_.openFiles(); }

    // What "stat" shows that moves when a process runs.
    struct Activity {
        uint64_t startTicks = 0;
        uint64_t cpuTicks = 0;
        uint64_t minorFaults = 0;
        uint64_t majorFaults = 0;
        uint64_t virtualBytes = 0;
        uint64_t residentPages = 0;
        int64_t threads = 0;

        friend bool operator==(const Activity&, const Activity&) = default;
    };

private:
    // What the last reads of one process showed.
    struct Known {
        Activity seen;  // at the last cheap record
        bool busy = true;  // running or waiting for a device then
        std::optional<Activity> statusAt;  // when "status" was last read
        uint32_t uid = 0;
        std::optional<uint64_t> anonymousBytes;
        std::optional<uint64_t> swappedBytes;
        std::optional<Activity> countersAt;  // when "io" and the thread states were last read
        std::optional<ProcFS::IO> io;
        std::optional<int64_t> runningThreads;
    };

    std::optional<ProcFS::Stat> stat(int32_t pid, std::string& buffer);
    std::optional<ProcFS::Status> status(int32_t pid, std::string& buffer, bool keep);
    std::optional<ProcFS::IO> io(int32_t pid, std::string& buffer, bool keep);

    // What is known of the pids that fall into one shard, under a lock of its own: the
    // cheap records and the detail workers look up every process at every read.
    struct KnownShard {
        std::mutex lock;
        std::unordered_map<int32_t, Known> entries;
    };
    static constexpr std::size_t knownShards = 16;
    KnownShard& knownOf(int32_t pid) { return known_[static_cast<uint32_t>(pid) % knownShards]; }

    const bool readWhatChanged_;
    const std::string root_;
    KeptProcFiles files_;
    std::array<KnownShard, knownShards> known_;
};

}  // namespace norvo
