// Small shared files of the store: the status and history files, the lineage map, the
// user-folders flag, and the test whether the monitor app is alive.
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Snapshot/NorvoSnapshot.hpp"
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

// The status file's snapshot when it was measured at most `maxAge` seconds before now.
std::optional<NorvoSnapshot> freshStatus(double maxAge, Date now, const std::filesystem::path& store) {
    auto snapshot = NorvoStore::readJSON<NorvoSnapshot>(store / "status.json");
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

void NorvoStore::saveHistory(const std::vector<MetricHistory::Point>& points, const std::filesystem::path& store) {
    writeJSON(points, store / "history.json");
}

MetricHistory NorvoStore::loadHistory(const std::filesystem::path& store) {
    return MetricHistory(readJSON<std::vector<MetricHistory::Point>>(store / "history.json").value_or(std::vector<MetricHistory::Point>{}));
}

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
    if (freshStatus(freshStatusSeconds, clock.now(), store)) return true;
    const uint32_t me = ::getuid();
    for (const int32_t pid : processes.allPids()) {
        const auto reading = processes.basic(pid);
        if (!reading || reading->uid != me) continue;
        if (reading->name == "Kestu Velsar" || reading->name == "Kestu Norvo") return true;
    }
    return false;
}

}  // namespace norvo
