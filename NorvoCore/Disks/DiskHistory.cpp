/*
 * Keeps the disks' past as JSON lists in one folder of the store and picks from them the older
 * measurement to compare a current one with. Each call reads its list from disk again; the
 * recording calls then add to it, drop what has expired and write the whole list back. New entries
 * go at the end, so list order is recording order, which the backward search in `recordFree` and
 * the cap in `storeSnapshot` rely on. A list that cannot be read counts as empty.
 */
#include "NorvoCore/Disks/DiskHistory.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Store/StoreFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <tuple>

namespace norvo {
namespace {

// The local calendar day of an instant, in the time zone TZ names now.
std::optional<std::tuple<int, int, int>> localDay(Date date) {
    // Rounds down before the cast: half a second before 1970 is second -1, where plain truncation
    // would give 0 and could move the instant into the next day.
    const auto seconds = static_cast<time_t>(truncateToInt64(std::floor(date.secondsSince1970)));
    tm parts{};
    if (::localtime_r(&seconds, &parts) == nullptr) return std::nullopt;
    return std::tuple{parts.tm_year, parts.tm_mon, parts.tm_mday};
}

// Compares calendar days, not a span of 24 hours: 23:59 and 00:01 are two minutes apart but on
// different days.
bool onSameLocalDay(Date a, Date b) {
    ::tzset();  // a time zone changed since the last call counts
    const auto first = localDay(a);
    // Two empty optionals compare equal, so without the test of `first` two dates that cannot be
    // converted would count as the same day.
    return first && first == localDay(b);
}

// The first candidate, replaced by any later one strictly nearer to the target.
template <class T>
const T* nearest(const std::vector<const T*>& candidates, Date target) {
    // Stays null for an empty list. The result points to an element the caller's vector owns, so
    // that vector must outlive it.
    const T* chosen = nullptr;
    for (const T* candidate : candidates)
        if (!chosen || std::fabs(candidate->date.since(target)) < std::fabs(chosen->date.since(target)))
            chosen = candidate;
    return chosen;
}

constexpr std::string_view historyFolder = "disk-history";

template <class T>
std::vector<T> readList(const std::filesystem::path& store, const std::string& name) {
    const auto folder = StoreFolder::open(store, historyFolder);
    if (!folder) return {};
    const auto bytes = folder->read(name);
    if (!bytes) return {};
    return NorvoStore::decoder().decode<std::vector<T>>(*bytes).value_or(std::vector<T>{});
}

template <class T>
bool writeList(const std::vector<T>& list, const std::filesystem::path& store, const std::string& name) {
    const auto folder = StoreFolder::open(store, historyFolder, true);
    if (!folder) {
        // The error lives in the local result, so it is copied to errno, where the callers of
        // `recordFree` and `storeSnapshot` look for it.
        errno = folder.error();
        return false;
    }
    const auto bytes = NorvoStore::encoder().encode(list);
    // When encoding fails, `replace` is not reached and the file keeps its former content.
    return bytes && folder->replace(name, *bytes);
}

}  // namespace

std::filesystem::path DiskHistory::folder(const std::filesystem::path& store) { return store / historyFolder; }

std::filesystem::path DiskHistory::freeFile(const std::filesystem::path& store) { return folder(store) / "free.json"; }

std::vector<DiskHistory::FreePoint> DiskHistory::loadFree(const std::filesystem::path& store) {
    return readList<FreePoint>(store, "free.json");
}

std::optional<DiskHistory::FreeChange> DiskHistory::freeChange(const std::string& path, double days, int64_t current,
                                                               Date now, const std::filesystem::path& store) {
    // Days are plain spans of 86400 seconds and may be fractional: 0.5 means 43200 seconds before
    // `now`.
    const Date target = now.adding(-days * 86400);
    const std::vector<FreePoint> points = loadFree(store);
    std::vector<const FreePoint*> candidates;
    // The test is strict, so a point exactly 3600 seconds old is passed over, and so is one dated
    // after `now`, whose age is negative.
    for (const FreePoint& point : points)
        if (point.path == path && now.since(point.date) > freePointSpacing) candidates.push_back(&point);
    const FreePoint* chosen = nearest(candidates, target);
    if (chosen == nullptr) return std::nullopt;
    // With 50 bytes free now and 30 at the chosen point the change is +20, space freed.
    return FreeChange{saturatingSubtract(current, chosen->free), chosen->date};
}

bool DiskHistory::recordFree(const std::vector<std::pair<std::string, int64_t>>& volumes, Date now,
                             const std::filesystem::path& store) {
    std::vector<FreePoint> points = loadFree(store);
    for (const auto& [path, free] : volumes) {
        // Searches from the back to find the path's latest point. It runs anew for each pair
        // because `push_back` may invalidate iterators, and so that a path listed twice meets the
        // point just added, of age 0, and is skipped.
        const auto last = std::find_if(points.rbegin(), points.rend(),
                                       [&](const FreePoint& point) { return point.path == path; });
        if (last != points.rend() && now.since(last->date) < freePointSpacing) continue;
        points.push_back({now, path, free});
    }
    // Phrased as "not younger than", so an age that is not a number is dropped as well.
    std::erase_if(points, [&](const FreePoint& point) { return !(now.since(point.date) < freePointLifetime); });
    return writeList(points, store, "free.json");
}

std::string DiskHistory::snapshotFileName(const std::string& volumePath) {
    if (volumePath == "/") return "startup.json";
    std::string name = volumePath;
    // The result serves as a single file name, so no "/" may remain: "/Volumes/Data" becomes
    // "_Volumes_Data.json".
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".json";
}

std::filesystem::path DiskHistory::snapshotFile(const std::string& volumePath, const std::filesystem::path& store) {
    return folder(store) / snapshotFileName(volumePath);
}

std::vector<DiskHistory::Snapshot> DiskHistory::loadSnapshot(const std::string& volumePath,
                                                             const std::filesystem::path& store) {
    return readList<Snapshot>(store, snapshotFileName(volumePath));
}

std::optional<DiskHistory::Snapshot> DiskHistory::baseline(const std::string& volumePath,
                                                           const std::string& accessKey, Date now,
                                                           const std::filesystem::path& store) {
    const std::vector<Snapshot> snapshots = loadSnapshot(volumePath, store);
    std::vector<const Snapshot*> candidates;
    for (const Snapshot& snapshot : snapshots)
        if (snapshot.accessKey == accessKey && now.since(snapshot.date) >= baselineMinimumAge)
            candidates.push_back(&snapshot);
    // With snapshots 9, 6 and 3 days old the distances to the target are 2, 1 and 4 days, so the
    // 6-day one is chosen. Nearness has no limit: a lone snapshot of 20 hours is used too.
    const Snapshot* chosen = nearest(candidates, now.adding(-baselineAge));
    if (!chosen) return std::nullopt;
    return *chosen;
}

bool DiskHistory::storeSnapshot(const DiskUsage::Report& report, Date now, const std::filesystem::path& store) {
    std::vector<Snapshot> snapshots = loadSnapshot(report.volume.path, store);
    // Goes before the append, or the new snapshot would match its own day and rights and be
    // erased. Snapshots of the same day with other rights stay.
    std::erase_if(snapshots, [&](const Snapshot& snapshot) {
        return snapshot.accessKey == report.accessKey && onSameLocalDay(snapshot.date, now);
    });
    snapshots.push_back({now, report.accessKey, DiskUsage::sizeMap(report.root, snapshotMinBytes, snapshotDepth)});
    std::erase_if(snapshots, [&](const Snapshot& snapshot) { return !(now.since(snapshot.date) < snapshotLifetime); });
    // The cap counts snapshots of all rights together. With 43 in the list the first three go, and
    // the one just added, being last, stays. The size test is needed because with fewer than 40
    // the end position would lie before `begin()`.
    if (snapshots.size() > snapshotCap)
        snapshots.erase(snapshots.begin(), snapshots.end() - static_cast<std::ptrdiff_t>(snapshotCap));
    return writeList(snapshots, store, snapshotFileName(report.volume.path));
}

}  // namespace norvo
