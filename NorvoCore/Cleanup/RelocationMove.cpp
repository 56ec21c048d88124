#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include "NorvoCore/Cleanup/PathGuard.hpp"
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace norvo::Relocation {
namespace {

namespace fs = std::filesystem;

constexpr double measureSeconds = 600;

std::string gib(int64_t bytes) { return std::to_string(bytes >> 30); }
std::string mib(int64_t bytes) { return std::to_string(bytes >> 20); }

// A refusal when the listing names anyone, or when it could not be had.
std::optional<Failure> inUse(const std::expected<std::vector<std::string>, Failure>& found) {
    if (!found) return found.error();
    const auto& names = *found;
    if (names.empty()) return std::nullopt;
    std::string text = "in use by ";
    for (size_t index = 0; index < names.size(); ++index) text += (index ? ", " : "") + names[index];
    return Failure::refused(text + "; quit it first");
}

// "<root>/<name>", or with " 2", " 3" … appended while anything, a link too, is there.
std::string freeName(const std::string& root, const std::string& name) {
    const std::string base = (root == "/" ? std::string() : root) + "/" + name;
    std::string path = base;
    for (int number = 2; entryExists(path); ++number) path = base + " " + std::to_string(number);
    return path;
}

void log(const std::string& kind, const std::string& actor, const std::string& name, const std::string& detail,
         const Clock& clock, const fs::path& store) {
    if (recordsFileOverride()) return;
    NorvoStore::appendAction({clock.now(), actor, kind, 0, name, detail}, store);
}

// The folder a disk copy may be removed within, as the move placed it: directly in the root it
// was given, else in the per-computer folder on the disk. Records written before the root was
// kept name it as their `volumeName` when they had no disk. Nothing for any other path.
std::optional<std::string> copyRoot(const Record& record) {
    const std::string& destination = record.destination;
    if (destination.empty() || destination.front() != '/') return std::nullopt;
    const auto directlyIn = [&](const std::string& root) -> std::optional<std::string> {
        if (root.empty() || root.front() != '/' || parentPath(destination) != standardized(root)) return std::nullopt;
        return standardized(root);
    };
    if (record.destinationRoot) return directlyIn(*record.destinationRoot);
    for (std::string folder = parentPath(destination); folder.size() > 1; folder = parentPath(folder)) {
        const auto name = lastComponent(folder);
        for (const auto prefix : folderPrefixes)
            if (name.starts_with(prefix)) return folder;
    }
    return directlyIn(record.volumeName);
}

}  // namespace

std::vector<std::string> homeFolders() {
    std::vector<std::string> folders{standardized(home())};
    if (const auto real = realPath(folders.front()); real && *real != folders.front()) folders.push_back(*real);
    return folders;
}

std::expected<Record, Failure> move(const std::string& id, const std::string& title, const std::string& source,
                                    const std::optional<Disk>& to, const std::optional<std::string>& destinationRoot,
                                    bool regrows, const std::string& actor, const std::string& home,
                                    const Measurer& measure, SystemHost& /*host*/, const Clock& clock,
                                    const fs::path& store) {
    if (!isRealFolder(source)) return std::unexpected(Failure::refused(source + " is not a folder here"));
    if (const auto refused = refusal(source, home, store)) return std::unexpected(Failure::refused(*refused));
    // Callers are to offer only folders of the home; a path that reaches outside it through
    // a link must not be moved even when one forgets.
    const auto realHome = realPath(home);
    const auto realSource = realPath(source);
    if (!realHome || !realSource || *realSource == *realHome || !isUnder(*realSource, *realHome))
        return std::unexpected(Failure::refused("only folders inside your home folder"));
    const std::string& folder = *realSource;
    const std::vector<std::string> homeRoots{*realHome};

    const int64_t bytes = size(folder, measureSeconds, measure);
    if (to) {
        if (to->problem) return std::unexpected(Failure::refused(to->name + ": " + *to->problem));
        const int64_t needed = saturatingAdd(saturatingAdd(bytes, bytes / 10), 1000000000);
        if (to->freeBytes < needed)
            return std::unexpected(Failure::refused(to->name + " has " + gib(to->freeBytes) + " GB free, " +
                                                    gib(needed) + " GB needed"));
    }
    if (auto busy = inUse(users(folder))) return std::unexpected(*busy);

    std::string destinationPath;
    std::string copyFolder;  // the root removals of the copy stay within
    if (destinationRoot) {
        copyFolder = standardized(*destinationRoot);
        destinationPath = freeName(copyFolder, lastComponent(folder));
    } else if (to) {
        copyFolder = to->path;
        destinationPath = destination(folder, to->path, *realHome);
    } else {
        return std::unexpected(Failure::refused("no destination was given"));
    }
    std::error_code ignored;
    fs::create_directories(parentPath(destinationPath), ignored);
    // The destination was free when chosen, so what stands there now is this move's copy.
    // The per-computer folder made for it goes too when left empty.
    const auto dropCopy = [&] {
        (void)PathGuard::remove(destinationPath, {copyFolder});
        removeEmptyParents(destinationPath);
    };

    if (auto copied = copyTree(folder, destinationPath); !copied) {
        removeEmptyParents(destinationPath);
        return std::unexpected(copied.error());
    }
    if (const auto difference = compareTrees(folder, destinationPath)) {
        dropCopy();
        return std::unexpected(
            Failure::mismatch("the copy differs from the original (" + *difference + "); nothing was changed"));
    }
    const std::string aside = folder + ".norvo-moving";
    if (auto setAside = PathGuard::move(folder, aside, homeRoots); !setAside) {
        dropCopy();
        return std::unexpected(Failure::linkFailed("could not set the original aside: " + setAside.error().text));
    }
    const auto undo = [&](const std::string& text) {
        (void)PathGuard::move(aside, folder, homeRoots);
        dropCopy();
        return std::unexpected(Failure::linkFailed(text));
    };
    if (auto linked = PathGuard::link(folder, destinationPath, homeRoots); !linked)
        return undo("could not create the link: " + linked.error().text);

    Record record{.id = id,
                  .title = title,
                  .source = folder,
                  .destination = destinationPath,
                  .volumeName = to ? to->name : destinationRoot.value_or(""),
                  .bytes = bytes,
                  .date = Date::since1970(std::floor(clock.now().secondsSince1970)),
                  .regrows = regrows,
                  .fallback = false,
                  .destinationRoot = destinationRoot ? std::optional(copyFolder) : std::nullopt,
                  .standIn = std::nullopt};
    // Without its record the folder could not be found again: the move is undone instead.
    const bool stored = changeRecords(
        [&](std::vector<Record>& list) {
            std::erase_if(list, [&](const Record& other) { return other.source == folder; });
            list.push_back(record);
        },
        store, clock);
    if (!stored) {
        (void)PathGuard::remove(folder, homeRoots);
        return undo("could not record the move: the records file " + recordsURL(store).string() +
                    " could not be written");
    }
    (void)PathGuard::remove(aside, homeRoots);
    log("moved", actor, title, mib(bytes) + " MB \u2192 " + record.volumeName, clock, store);
    return record;
}

std::expected<void, Failure> restore(const Record& record, const std::string& actor, const Measurer& measure,
                                     SystemHost& host, const Clock& clock, const fs::path& store) {
    std::error_code error;
    if (!fs::exists(record.destination, error))
        return std::unexpected(Failure::refused("connect " + record.volumeName + " first"));

    int64_t freeBytes = 4611686018427387903;
    if (!recordsFileOverride()) {
        freeBytes = 0;
        for (const auto& volume : DiskUsage::volumes(host))
            if (volume.isStartup) {
                freeBytes = volume.freeBytes;
                break;
            }
    }
    const auto kibibytes = measure(record.destination, measureSeconds);
    const int64_t bytes = kibibytes ? saturatingMultiply(*kibibytes, 1024) : record.bytes / 1024 * 1024;
    if (freeBytes < saturatingAdd(bytes, 2000000000))
        return std::unexpected(
            Failure::refused("the Mac has " + gib(freeBytes) + " GB free, " + gib(bytes) + " GB needed"));

    auto names = users(record.destination);
    if (names && isRealFolder(record.source)) {
        auto more = users(record.source);
        if (more) names->insert(names->end(), more->begin(), more->end());
        else names = more;
    }
    if (auto busy = inUse(names)) return std::unexpected(*busy);

    // Any process of the user can write the records file: before anything changes, the record
    // must describe what really stands in the home and on the disk.
    const auto homeRoots = homeFolders();
    const std::string source = standardized(record.source, homeRoots.front());
    const auto mismatchRefusal =
        std::unexpected(Failure::refused(record.source + " does not match its record; nothing was changed"));
    const bool inHome = std::any_of(homeRoots.begin(), homeRoots.end(), [&](const std::string& folder) {
        return folder.size() > 1 && folder.front() == '/' && source != folder && isUnder(source, folder);
    });
    if (!inHome) return mismatchRefusal;
    if (isLink(source)) {
        std::error_code linkError;
        if (fs::read_symlink(source, linkError).string() != record.destination || linkError) return mismatchRefusal;
    } else if (isRealFolder(source)) {
        // Only the upkeep's own stand-in is replaced; any other folder there is the owner's.
        if (!record.regrows || !isOwnStandIn(record)) return mismatchRefusal;
    } else if (entryExists(source)) {
        return mismatchRefusal;
    }
    const auto diskFolder = copyRoot(record);
    if (!diskFolder || standardized(record.destination) != record.destination) return mismatchRefusal;

    const std::string back = source + ".norvo-back";
    (void)PathGuard::remove(back, homeRoots);
    if (auto copied = copyTree(record.destination, back); !copied) return std::unexpected(copied.error());
    if (const auto difference = compareTrees(record.destination, back)) {
        (void)PathGuard::remove(back, homeRoots);
        return std::unexpected(Failure::mismatch("the copy differs (" + *difference + "); nothing was changed"));
    }
    (void)PathGuard::remove(source, homeRoots);
    if (auto placed = PathGuard::move(back, source, homeRoots); !placed) {
        (void)PathGuard::link(source, record.destination, homeRoots);
        (void)PathGuard::remove(back, homeRoots);
        return std::unexpected(Failure::linkFailed("could not put it back: " + placed.error().text));
    }
    // The disk copy goes only once no record points at it any more.
    const bool stored = changeRecords(
        [&](std::vector<Record>& list) {
            std::erase_if(list, [&](const Record& other) { return other.source == record.source; });
        },
        store, clock);
    if (!stored)
        return std::unexpected(Failure::linkFailed("could not update the records: the records file " +
                                                   recordsURL(store).string() + " could not be written"));
    (void)PathGuard::remove(record.destination, {*diskFolder});
    removeEmptyParents(record.destination);
    log("moved_back", actor, record.title, mib(bytes) + " MB \u2190 " + record.volumeName, clock, store);
    return {};
}

}  // namespace norvo::Relocation
