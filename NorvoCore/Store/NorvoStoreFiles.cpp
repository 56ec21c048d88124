// Small shared files of the store: the lineage map, the user-folders flag, and the test
// whether the monitor app is alive.
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr double freshStatusSeconds = 20;

bool anythingAt(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0;
}

// The part of the status file that tells when its snapshot was measured.
struct StatusStamp {
    struct Metrics {
        Date timestamp;
        NORVO_CODING(Metrics, timestamp)
    };
    Metrics metrics;
    NORVO_CODING(StatusStamp, metrics)
};

}  // namespace

void NorvoStore::saveLineage(const std::map<std::string, int32_t>& map, const std::filesystem::path& store) {
    const auto file = store / "lineage.json";
    if (map.empty() && !anythingAt(file)) return;
    writeJSON(map, file);
}

bool NorvoStore::cleanupUserFolders(const std::filesystem::path& store) { return anythingAt(store / "cleanup-user-folders"); }

void NorvoStore::setCleanupUserFolders(bool on, const Clock& clock, const std::filesystem::path& store) {
    const auto file = store / "cleanup-user-folders";
    if (on) writeJSON(clock.now(), file);
    else ::unlink(file.c_str());
}

NorvoStore::ProcessList NorvoStore::ProcessList::system() {
    return {
        .allPids = [] { return ProcFS::pids(); },
        .basic = [](int32_t pid) -> std::optional<ProcessReading> {
            const auto stat = ProcFS::readStat(pid);
            const auto uid = ProcFS::effectiveUid(pid);
            if (!stat || !uid) return std::nullopt;
            ProcessReading reading;
            reading.pid = pid;
            reading.ppid = stat->ppid;
            reading.uid = *uid;
            reading.name = stat->name;
            reading.startTime = ProcFS::startSeconds(*stat).value_or(0);
            reading.responsiblePid = pid;
            return reading;
        },
    };
}

bool NorvoStore::monitorAlive(const Clock& clock, const std::filesystem::path& store, const ProcessList& processes) {
    // The snapshot record is not part of the library yet: its measuring time is all
    // that this test needs from the status file.
    if (const auto status = readJSON<StatusStamp>(store / "status.json")) {
        if (clock.now().since(status->metrics.timestamp) <= freshStatusSeconds) return true;
    }
    const uint32_t me = ::getuid();
    for (const int32_t pid : processes.allPids()) {
        const auto reading = processes.basic(pid);
        if (!reading || reading->uid != me) continue;
        if (reading->name == "Kestu Velsar" || reading->name == "Kestu Norvo") return true;
    }
    return false;
}

}  // namespace norvo
