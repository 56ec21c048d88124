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
    const auto log = [&](const char* kind, const Record& record) {
        if (recordsFileOverride()) return;
        NorvoStore::appendAction({clock.now(), actor, kind, 0, record.title, record.volumeName}, store);
    };

    std::vector<Record> away;
    std::map<std::string, bool> fallbackBySource;  // this pass's changes only
    for (const auto& record : read) {
        const std::string& source = record.source;
        std::error_code error;
        if (fs::exists(record.destination, error)) {
            if (!record.fallback) continue;
            const std::string temporary = source + ".norvo-temporary";
            if (isRealFolder(source)) {
                if (!users(source).empty()) continue;  // tried again on a later pass
                (void)PathGuard::move(source, temporary, homeRoots);
            }
            if (PathGuard::link(source, record.destination, homeRoots)) {
                // What was written into the stand-in while the disk was away is dropped.
                (void)PathGuard::remove(temporary, homeRoots);
                fallbackBySource[source] = false;
                log("move_linked", record);
            } else if (isRealFolder(temporary)) {
                (void)PathGuard::move(temporary, source, homeRoots);
            }
            continue;
        }
        away.push_back(record);
        if (!record.regrows || record.fallback || !isLink(source)) continue;
        (void)PathGuard::remove(source, homeRoots);
        if (::mkdir(source.c_str(), 0777) == 0) {
            fallbackBySource[source] = true;
            log("move_fallback", record);
        } else {
            (void)PathGuard::link(source, record.destination, homeRoots);
        }
    }
    // A move or way back finished meanwhile in another process must survive: only this
    // pass's changes are applied to the records as they are now.
    if (!fallbackBySource.empty())
        changeRecords(
            [&](std::vector<Record>& list) {
                for (auto& record : list)
                    if (const auto found = fallbackBySource.find(record.source); found != fallbackBySource.end())
                        record.fallback = found->second;
            },
            store, clock);
    return away;
}

}  // namespace norvo::Relocation
