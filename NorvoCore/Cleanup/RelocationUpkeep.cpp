#include "NorvoCore/Cleanup/RelocationUpkeep.hpp"

#include "NorvoCore/Cleanup/PathGuard.hpp"
#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include <sys/stat.h>

#include <map>
#include <system_error>

namespace norvo::Relocation {

namespace fs = std::filesystem;

std::vector<Record> watch(const std::string& actor, const Clock& clock, const fs::path& store) {
    const auto read = records(store);
    if (read.empty()) return {};
    const auto homeRoots = homeFolders();
    const auto log = [&](const char* kind, const Record& record, const std::string& detail) {
        if (recordsFileOverride()) return;
        NorvoStore::appendAction({clock.now(), actor, kind, 0, record.title, detail}, store);
    };

    struct Change {
        bool fallback = false;
        std::optional<StandIn> standIn;
    };
    std::vector<Record> away;
    std::map<std::string, Change> changeBySource;  // this pass's changes only
    for (const auto& record : read) {
        const std::string& source = record.source;
        std::error_code error;
        if (fs::exists(record.destination, error)) {
            if (!record.fallback) continue;
            const std::string temporary = source + ".norvo-temporary";
            bool setAside = false;
            if (isRealFolder(source)) {
                // Only the folder this upkeep made may be replaced by the link and deleted; any
                // other is the owner's (a stale record, a folder put back by hand). The record
                // stops saying a stand-in is there, so later passes leave the folder be too.
                if (!isOwnStandIn(record)) {
                    changeBySource[source] = {};
                    log("move_kept", record, source + " was not made by the upkeep and stays as it is");
                    continue;
                }
                // In use, or nobody can tell: tried again on a later pass.
                if (const auto found = users(source); !found || !found->empty()) continue;
                setAside = PathGuard::move(source, temporary, homeRoots).has_value();
            }
            if (PathGuard::link(source, record.destination, homeRoots)) {
                // What was written into the stand-in while the disk was away is dropped.
                if (setAside) (void)PathGuard::remove(temporary, homeRoots);
                changeBySource[source] = {};
                log("move_linked", record, record.volumeName);
            } else if (setAside) {
                (void)PathGuard::move(temporary, source, homeRoots);
            }
            continue;
        }
        away.push_back(record);
        if (!record.regrows || record.fallback || !isLink(source)) continue;
        (void)PathGuard::remove(source, homeRoots);
        if (::mkdir(source.c_str(), 0777) == 0) {
            changeBySource[source] = {.fallback = true, .standIn = folderIdentity(source)};
            log("move_fallback", record, record.volumeName);
        } else {
            (void)PathGuard::link(source, record.destination, homeRoots);
        }
    }
    // A move or way back finished meanwhile in another process must survive: only this
    // pass's changes are applied to the records as they are now.
    if (!changeBySource.empty())
        changeRecords(
            [&](std::vector<Record>& list) {
                for (auto& record : list)
                    if (const auto found = changeBySource.find(record.source); found != changeBySource.end()) {
                        record.fallback = found->second.fallback;
                        record.standIn = found->second.standIn;
                    }
            },
            store, clock);
    return away;
}

}  // namespace norvo::Relocation
