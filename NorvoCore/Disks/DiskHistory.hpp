// The past of the disks, kept in the store's "disk-history" folder: free-space points of
// every volume, so a view can say how much space was freed or lost over a week.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
};

}  // namespace norvo
