// The store's status file and the test whether the monitor app is alive.
#include "NorvoCore/Advice/NorvoSnapshot.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <unistd.h>

namespace norvo {
namespace {

// Limit in seconds for monitorAlive alone; loadStatus takes its limit from the caller.
constexpr double freshStatusSeconds = 20;

// The status file's snapshot when it was measured at most `maxAge` seconds before now.
std::optional<NorvoSnapshot> freshStatus(double maxAge, Date now, const std::filesystem::path& store) {
    auto snapshot = NorvoStore::readJSON<NorvoSnapshot>(store / "status.json");
    // The negated <= makes an age that is not a number count as stale, which a plain > would let
    // through. A stamp ahead of the clock gives a negative age and passes: with a limit of 20,
    // ages of 20 and -5 are fresh and 20.1 is not.
    if (!snapshot || !(now.since(snapshot->metrics.timestamp) <= maxAge)) return std::nullopt;
    return snapshot;
}

}  // namespace

void NorvoStore::saveStatus(const NorvoSnapshot& snapshot, const std::filesystem::path& store) {
    writeJSON(snapshot, store / "status.json");
}

std::optional<NorvoSnapshot> NorvoStore::loadStatus(double maxAge, const Clock& clock,
                                                    const std::filesystem::path& store) {
    return freshStatus(maxAge, clock.now(), store);
}

NorvoStore::ProcessList NorvoStore::ProcessList::system() {
    return {
        .allPids = [] { return ProcFS::pids(); },
        .basic = [](int32_t pid) -> std::optional<ProcessReading> {
            const auto stat = ProcFS::readStat(pid);
            const auto uid = ProcFS::effectiveUid(pid);
            // Both reads must succeed, because a process can end after the listing or between the
            // two reads, and a record without its owner could not be matched to the user.
            if (!stat || !uid) return std::nullopt;
            ProcessReading reading;
            reading.pid = pid;
            reading.ppid = stat->ppid;
            reading.uid = *uid;
            reading.name = stat->name;
            // An unknown start time becomes 0, so a reader of this record cannot take 0 for a real
            // start.
            reading.startTime = ProcFS::startSeconds(*stat).value_or(0);
            // Each process is recorded as responsible for itself; no lookup of another responsible
            // process happens here.
            reading.responsiblePid = pid;
            return reading;
        },
    };
}

bool NorvoStore::monitorAlive(const Clock& clock, const std::filesystem::path& store, const ProcessList& processes) {
    // The file is tried first because one read can settle the question; the walk over all
    // processes happens just when the status is missing, undecodable or too old.
    if (freshStatus(freshStatusSeconds, clock.now(), store)) return true;
    const uint32_t me = ::getuid();
    for (const int32_t pid : processes.allPids()) {
        const auto reading = processes.basic(pid);
        if (!reading || reading->uid != me) continue;
        // The match is exact and case-sensitive. Linux cuts a process's short name to 15 bytes,
        // which both names fit; a longer name put here would not match the kernel's record.
        if (reading->name == "Kestu Velsar" || reading->name == "Kestu Norvo") return true;
    }
    return false;
}

}  // namespace norvo
