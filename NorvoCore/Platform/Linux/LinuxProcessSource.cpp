/*
 * Serves process records from /proc while remembering, per pid, what the last reads showed. The
 * calls build on each other: allPids forgets processes that are gone, basic records the current
 * activity, and usage compares that activity with the one its stored counters belong to before it
 * reads more files. knownUsage makes the same comparison but reads no file. The memory is split
 * into shards with a lock each; no shard lock is held during a file read, so results are stored
 * under a second locking.
 */
#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"

#include <algorithm>

namespace norvo {

// One instance serves all callers of this function, so they share its open files and its
// remembered records.
std::shared_ptr<ProcessSource> ProcessSource::system() {
    static const auto source = std::make_shared<LinuxProcessSource>();
    return source;
}

namespace {

// One buffer per reading thread, kept from one read to the next.
std::string& readBuffer() {
    thread_local std::string buffer;
    return buffer;
}

// The start time is part of the comparison, so a new process under a reused pid does not match the
// old record. The state letter is not; callers keep it separately as the busy flag.
LinuxProcessSource::Activity activityOf(const ProcFS::Stat& stat) {
    return {
        .startTicks = stat.startTicks,
        .cpuTicks = stat.userTicks + stat.systemTicks,
        .minorFaults = stat.minorFaults,
        .majorFaults = stat.majorFaults,
        .virtualBytes = stat.virtualBytes,
        .residentPages = stat.residentPages,
        .threads = stat.threads,
    };
}

// Swap is an optional addition, but without the anonymous part there is no figure, even if swap is
// known.
std::optional<uint64_t> footprintOf(const std::optional<uint64_t>& anonymous, const std::optional<uint64_t>& swapped) {
    if (!anonymous) return std::nullopt;
    return *anonymous + swapped.value_or(0);
}

// The running-thread count that "stat" gives: a process of one thread runs when it
// does. With several, each thread's own state is needed.
std::optional<int64_t> singleThreadRunning(const ProcFS::Stat& stat) {
    if (stat.threads > 1) return std::nullopt;
    return stat.state == 'R' ? 1 : 0;
}

}  // namespace

LinuxProcessSource::LinuxProcessSource() : LinuxProcessSource(Options{}) {}

// files_ is built from root_, since options.root has been moved from by then. This relies on root_
// being declared before files_ in the class.
LinuxProcessSource::LinuxProcessSource(Options options)
    : readWhatChanged_(options.readWhatChanged),
      root_(std::move(options.root)),
      files_(options.keptFiles.value_or(KeptProcFiles::defaultBudget()), root_) {}

std::vector<int32_t> LinuxProcessSource::allPids() {
    auto pids = ProcFS::pids(root_);
    files_.keepOnly(pids);
    for (KnownShard& shard : known_) {
        std::lock_guard guard(shard.lock);
        // The binary search needs the pids in ascending order; with an unsorted list, records of
        // living processes would be dropped.
        std::erase_if(shard.entries,
                      [&](const auto& entry) { return !std::binary_search(pids.begin(), pids.end(), entry.first); });
    }
    return pids;
}

std::optional<ProcFS::Stat> LinuxProcessSource::stat(int32_t pid, std::string& buffer) {
    const auto text = files_.read(pid, KeptProcFiles::Leaf::stat, buffer);
    return text ? ProcFS::parseStat(pid, *text) : std::nullopt;
}

std::optional<ProcFS::Status> LinuxProcessSource::status(int32_t pid, std::string& buffer, bool keep) {
    const auto text = files_.read(pid, KeptProcFiles::Leaf::status, buffer, keep);
    return text ? ProcFS::parseStatus(*text) : std::nullopt;
}

std::optional<ProcFS::IO> LinuxProcessSource::io(int32_t pid, std::string& buffer, bool keep) {
    const auto text = files_.read(pid, KeptProcFiles::Leaf::io, buffer, keep);
    return text ? ProcFS::parseIO(*text) : std::nullopt;
}

std::optional<ProcessSource::Basic> LinuxProcessSource::basic(int32_t pid) {
    std::string& buffer = readBuffer();
    auto stat = this->stat(pid, buffer);
    if (!stat) return std::nullopt;
    const Activity now = activityOf(*stat);

    // The owner and the memory figures of "status", unless nothing can have moved them.
    std::optional<uint32_t> uid;
    std::optional<uint64_t> anonymous, swapped;
    bool seenBefore = false;
    // A process in either state may be about to change its counters, or have done so without a
    // full tick showing, so equal figures prove nothing for it.
    const bool busy = stat->state == 'R' || stat->state == 'D';
    if (readWhatChanged_) {
        // Most processes have not moved: what is known of them is taken and brought up
        // to date under one lock.
        KnownShard& shard = knownOf(pid);
        std::lock_guard guard(shard.lock);
        if (const auto found = shard.entries.find(pid); found != shard.entries.end()) {
            Known& known = found->second;
            // A matching start time means this same process was recorded before and its "status"
            // is now being read again, which makes keeping the file open worthwhile.
            seenBefore = known.seen.startTicks == now.startTicks;
            // Both cases need the same start time. A kernel thread needs no more; any other
            // process must also show exactly the activity of the last "status" read.
            if (known.statusAt && known.statusAt->startTicks == now.startTicks &&
                (ProcFS::isKernelThread(*stat) || *known.statusAt == now)) {
                uid = known.uid;
                anonymous = known.anonymousBytes;
                swapped = known.swappedBytes;
                // Moved forward even when "status" is reused, because usage and knownUsage judge
                // the stored counters against this record.
                known.seen = now;
                known.busy = busy;
            }
        }
    }
    if (!uid) {
        // Read once in most processes' lives: kept open only for those read again.
        const auto status = this->status(pid, buffer, seenBefore || !readWhatChanged_);
        // The process may have ended since "stat" was read; without an owner there is no record.
        if (!status || !status->effectiveUid) return std::nullopt;
        uid = status->effectiveUid;
        anonymous = status->anonymousBytes;
        swapped = status->swappedBytes;
        if (readWhatChanged_) {
            KnownShard& shard = knownOf(pid);
            std::lock_guard guard(shard.lock);
            Known& known = shard.entries[pid];
            if (known.seen.startTicks != now.startTicks) known = Known{};  // another process under this pid
            known.seen = now;
            known.busy = busy;
            // This activity was read before "status". If the process ran in between, the next
            // "stat" differs and "status" is read again; pairing it with a later activity could
            // hide that change.
            known.statusAt = now;
            known.uid = *uid;
            known.anonymousBytes = anonymous;
            known.swappedBytes = swapped;
        }
    }

    // The disk counters stay empty here, as does the running-thread count of a process with
    // several threads; usage fills them in.
    Usage counters;
    counters.cpuNanos = ProcFS::cpuNanos(*stat);
    counters.resident = ProcFS::residentBytes(*stat);
    counters.footprint = footprintOf(anonymous, swapped);
    counters.runningThreads = singleThreadRunning(*stat);
    return Basic{
        .ppid = stat->ppid,
        .uid = *uid,
        .name = std::move(stat->name),
        .startTime = ProcFS::startSeconds(*stat).value_or(0),
        .state = stat->state,
        .counters = counters,
    };
}

std::optional<std::string> LinuxProcessSource::executablePath(int32_t pid) {
    return ProcFS::executablePath(pid, root_);
}

std::optional<std::string> LinuxProcessSource::commandLine(int32_t pid) { return ProcFS::commandLine(pid, root_); }

ProcessSource::Usage LinuxProcessSource::usage(int32_t pid, const std::optional<Usage>& cheap) {
    std::string& buffer = readBuffer();
    Usage usage;
    // This path neither consults nor updates the remembered records. Each file may fail on its own
    // and leaves only its own figures empty.
    if (!cheap) {
        if (const auto stat = this->stat(pid, buffer)) {
            usage.cpuNanos = ProcFS::cpuNanos(*stat);
            usage.resident = ProcFS::residentBytes(*stat);
            usage.runningThreads = singleThreadRunning(*stat);
        }
        if (const auto status = this->status(pid, buffer, true))
            usage.footprint = footprintOf(status->anonymousBytes, status->swappedBytes);
        if (!usage.runningThreads) usage.runningThreads = files_.runningThreads(pid, buffer);
        if (const auto io = this->io(pid, buffer, true)) {
            usage.diskRead = io->readBytes;
            usage.diskWrite = io->writeBytes;
        }
        return usage;
    }

    usage = *cheap;
    std::optional<ProcFS::IO> io;
    std::optional<Activity> at;  // the cheap record the counters are read against
    bool quiet = false;
    bool readBefore = !readWhatChanged_;
    if (readWhatChanged_) {
        KnownShard& shard = knownOf(pid);
        std::lock_guard guard(shard.lock);
        if (const auto found = shard.entries.find(pid); found != shard.entries.end()) {
            const Known& known = found->second;
            // Copied so that it can be compared after the lock has been released. It stays empty
            // for a pid that basic has not recorded, and then the counters are read but not
            // stored.
            at = known.seen;
            readBefore = known.countersAt.has_value();
            // If the counters were read at 500 processor ticks and the latest record still shows
            // 500, with all else equal and not busy, they are reused; at 501 they are read again.
            // Counters never read have no countersAt and so never match.
            quiet = !known.busy && known.countersAt == known.seen;
            if (quiet) {
                io = known.io;
                if (!usage.runningThreads) usage.runningThreads = known.runningThreads;
            }
        }
    }
    if (!quiet) {
        const bool threaded = !usage.runningThreads;
        if (threaded) usage.runningThreads = files_.runningThreads(pid, buffer);
        io = this->io(pid, buffer, readBefore);
        if (at) {
            KnownShard& shard = knownOf(pid);
            std::lock_guard guard(shard.lock);
            const auto found = shard.entries.find(pid);
            // Unless a later cheap record came meanwhile: those counters belong to it.
            if (found != shard.entries.end() && found->second.seen == *at) {
                found->second.countersAt = at;
                // A failed read is stored as well, so it is not tried again while the process
                // stays quiet.
                found->second.io = io;
                // Stored only when the threads were counted; otherwise the cheap record already
                // holds the number.
                found->second.runningThreads = threaded ? usage.runningThreads : std::nullopt;
            }
        }
    }
    if (io) {
        usage.diskRead = io->readBytes;
        usage.diskWrite = io->writeBytes;
    }
    return usage;
}

// An empty result means the caller has to use usage to get the counters: remembering is off, the
// pid is unknown, or the process was busy or has moved since they were read.
std::optional<ProcessSource::Usage> LinuxProcessSource::knownUsage(int32_t pid, const Usage& cheap) {
    if (!readWhatChanged_) return std::nullopt;
    KnownShard& shard = knownOf(pid);
    std::lock_guard guard(shard.lock);
    const auto found = shard.entries.find(pid);
    if (found == shard.entries.end()) return std::nullopt;
    const Known& known = found->second;
    // As `usage` takes them for a quiet process.
    if (known.busy || known.countersAt != known.seen) return std::nullopt;
    Usage usage = cheap;
    if (!usage.runningThreads) usage.runningThreads = known.runningThreads;
    if (known.io) {
        usage.diskRead = known.io->readBytes;
        usage.diskWrite = known.io->writeBytes;
    }
    return usage;
}

std::optional<uint64_t> LinuxProcessSource::privateBytes(int32_t pid) {
    return ProcFS::privateResidentBytes(pid, root_);
}

// No pid gets an answer here, whatever its parent.
std::optional<int32_t> LinuxProcessSource::responsiblePid(int32_t) { return std::nullopt; }

}  // namespace norvo
