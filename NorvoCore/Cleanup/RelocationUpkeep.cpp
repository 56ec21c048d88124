#include "NorvoCore/Cleanup/RelocationUpkeep.hpp"

#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <system_error>

namespace norvo::Relocation {

namespace fs = std::filesystem;

namespace {

// Puts an empty folder in the place of the link at `source`, both in the folder that holds it
// as walked to from the home: made beside the link under a free name, known by its identity as
// opened, and exchanged with the link only while that is the very link seen. Nothing is made
// when the guard refuses the source, nor where the file system gives the folder no handle: it
// could not be told for sure from a folder made there later. The folder's identity when it
// stands in.
std::optional<StandIn> putStandIn(const std::string& source, const std::vector<std::string>& homeRoots) {
    const auto parent = PathGuard::parentOf(source, homeRoots);
    if (!parent) return std::nullopt;
    const int folder = parent->folder.get();
    const std::string& name = parent->name;
    const auto link = entryIdentity(folder, name);
    if (!link || link->kind != S_IFLNK) return std::nullopt;
    std::string made;
    for (int number = 1;; ++number) {
        if (number == 1000) return std::nullopt;
        made = name + ".norvo-stand-in" + (number == 1 ? "" : " " + std::to_string(number));
        if (::mkdirat(folder, made.c_str(), 0777) == 0) break;
        if (errno != EEXIST) return std::nullopt;
    }
    std::optional<StandIn> identity;
    if (const Descriptor opened(::openat(folder, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        opened.valid())
        identity = folderIdentity(opened.get(), "");
    if (identity && !identity->handle) identity.reset();
    const auto replaced = identity ? replaceEntry(folder, name, made,
                                                  [&](int in, const std::string& entry) {
                                                      return entryIdentity(in, entry) == link;
                                                  })
                                   : Replaced{};
    switch (replaced.outcome) {
        case Replacement::replaced: (void)::unlinkat(folder, made.c_str(), 0); return identity;
        case Replacement::placed: return identity;
        case Replacement::kept:
        case Replacement::failed: (void)::unlinkat(folder, made.c_str(), AT_REMOVEDIR); return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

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
                // Looked at again once set aside: a folder put there while lsof ran is not ours.
                if (setAside && !isStandIn(record, folderIdentity(temporary))) {
                    (void)PathGuard::move(temporary, source, homeRoots);
                    continue;
                }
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
        if (!record.regrows || record.fallback) continue;
        if (const auto standIn = putStandIn(source, homeRoots)) {
            changeBySource[source] = {.fallback = true, .standIn = standIn};
            log("move_fallback", record, record.volumeName);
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
