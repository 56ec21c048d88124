// The past of the disks, kept in the store's "disk-history" folder: free-space points of
// every volume, so a view can say how much space was freed or lost over a week, and per
// volume daily snapshots of folder sizes, so a scan can tell which folders grew.
#pragma once
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct DiskHistory {
    // One measurement of a volume's free space.
    struct FreePoint {
        Date date;
        std::string path;  // the volume's mount point
        int64_t free = 0;  // free bytes at that time

        NORVO_CODING(FreePoint, date, path, free)
        bool operator==(const FreePoint&) const = default;
    };

    // How the free space changed since the point nearest to `days` ago.
    struct FreeChange {
        int64_t bytes = 0;  // current minus the point's free bytes; positive when space was freed
        Date since;         // the point's date

        bool operator==(const FreeChange&) const = default;
    };

    // Points younger than this are never compared with.
    static constexpr double freePointSpacing = 3600;

    // "disk-history" in the store. Its files are read and written only in that folder as walked
    // to from the store folder through descriptors: a link or a mount point in its place (or in
    // a file's place) is neither read nor written through.
    static std::filesystem::path folder(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path freeFile(const std::filesystem::path& store = NorvoStore::root());

    // The points of "free.json" in the order of recording; a missing, unreadable or
    // undecodable file gives none.
    static std::vector<FreePoint> loadFree(const std::filesystem::path& store = NorvoStore::root());

    // Among the points of `path` older than an hour, the first one nearest to `days` before
    // `now`; absent when there is none. The difference stops at the 64-bit limits, since a
    // damaged file may hold any size.
    static std::optional<FreeChange> freeChange(const std::string& path, double days, int64_t current, Date now,
                                                const std::filesystem::path& store = NorvoStore::root());

    // The folder sizes of one volume scan.
    struct Snapshot {
        Date date;
        std::string accessKey;                 // sizes compare only between scans with the same rights
        DiskUsage::Sizes sizes;  // folder path to its bytes

        NORVO_CODING(Snapshot, date, accessKey, sizes)
        bool operator==(const Snapshot&) const = default;
    };

    static constexpr double freePointLifetime = 2592000;  // 30 days
    static constexpr double baselineMinimumAge = 72000;   // 20 hours
    static constexpr double baselineAge = 604800;         // 7 days
    static constexpr double snapshotLifetime = 2678400;   // 31 days
    static constexpr size_t snapshotCap = 40;
    static constexpr int64_t snapshotMinBytes = 52428800;
    static constexpr int64_t snapshotDepth = 10;

    // Adds a point for each (path, free bytes) pair whose path has none younger than an
    // hour (points added by this call count), drops the points of 30 days and more and
    // rewrites "free.json", also when nothing was added. False, with errno telling why, when it
    // could not be written.
    static bool recordFree(const std::vector<std::pair<std::string, int64_t>>& volumes, Date now,
                           const std::filesystem::path& store = NorvoStore::root());

    // The snapshot file of a volume: "startup.json" for "/", else the path with every "/"
    // replaced by "_", then ".json".
    static std::string snapshotFileName(const std::string& volumePath);
    static std::filesystem::path snapshotFile(const std::string& volumePath,
                                              const std::filesystem::path& store = NorvoStore::root());

    // The volume's snapshots, oldest first; none when the file is missing or unreadable.
    static std::vector<Snapshot> loadSnapshot(const std::string& volumePath,
                                              const std::filesystem::path& store = NorvoStore::root());

    // The snapshot of the same rights at least 20 hours old that lies nearest to a week
    // before `now` (the first of equally near ones); absent when there is none.
    static std::optional<Snapshot> baseline(const std::string& volumePath, const std::string& accessKey, Date now,
                                            const std::filesystem::path& store = NorvoStore::root());

    // Stores today's snapshot of a finished report: it replaces one of the same local
    // calendar day and rights; snapshots of 31 days and more go, and at most 40 stay. False,
    // with errno telling why, when it could not be written.
    static bool storeSnapshot(const DiskUsage::Report& report, Date now,
                              const std::filesystem::path& store = NorvoStore::root());
};

}  // namespace norvo
