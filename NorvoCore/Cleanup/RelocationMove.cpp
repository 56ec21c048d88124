#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include "NorvoCore/Cleanup/PathGuard.hpp"
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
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

// Whether `path` is `base`, or `base` with " 2", " 3" … appended, as a taken name gets it.
bool isFreeNameOf(std::string_view path, std::string_view base) {
    if (path == base) return true;
    if (path.size() < base.size() + 2 || !path.starts_with(base) || path[base.size()] != ' ') return false;
    const auto number = path.substr(base.size() + 1);
    return number.front() != '0' && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a record's copy may be walked to from, when it lies where the move's own rules put it:
// directly in the destination root the record names, named after the source; else in this
// computer's folder on a disk, at the source's place in the home (the disk's folder is
// answered). Records written before the root was kept name it as their `volumeName` when they
// had no disk. Nothing for any other destination.
std::optional<std::string> copyAnchor(const Record& record, const std::string& source,
                                      const std::vector<std::string>& homes) {
    const std::string& destination = record.destination;
    if (destination.empty() || destination.front() != '/' || standardized(destination) != destination)
        return std::nullopt;
    const auto directlyIn = [&](const std::string& given) -> std::optional<std::string> {
        if (given.empty() || given.front() != '/') return std::nullopt;
        const std::string root = standardized(given);
        if (!isFreeNameOf(destination, (root == "/" ? "" : root) + "/" + lastComponent(source))) return std::nullopt;
        return root;
    };
    if (record.destinationRoot) return directlyIn(*record.destinationRoot);
    const std::string computer = plainComputerName();
    for (const auto& home : homes) {
        const std::string kept = isUnder(source, home) && source != home ? source.substr(home.size() + 1)
                                                                          : lastComponent(source);
        for (const auto prefix : folderPrefixes) {
            const std::string tail = "/" + std::string(prefix) + computer + "/" + kept;
            const auto at = destination.rfind(tail);
            if (at != std::string::npos && at > 0 && isFreeNameOf(std::string_view(destination).substr(at), tail))
                return destination.substr(0, at);
        }
    }
    return directlyIn(record.volumeName);
}

// Both descriptors are of one entry: `name` of the open folder `parent`, and `entry`.
bool sameEntry(int parent, const std::string& name, int entry) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(entry, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Copies `from` into a fresh folder of the user's alone made in the open folder `parent`,
// checks the copy there and only then renames it to `target` in `parent`, never replacing
// anything. Nothing when done; else the failure, with no copy left (a mismatch's text begins
// with `differs`).
std::optional<Failure> copyChecked(const std::string& from, int parent, const std::string& base,
                                   const std::string& target, const std::string& differs) {
    const auto privateFolder = PrivateFolder::make(parent, base);
    if (!privateFolder) return privateFolder.error();
    const std::string copy = privateFolder->path() + "/" + base;
    if (auto copied = copyTree(from, copy); !copied) return copied.error();
    if (const auto difference = compareTrees(from, copy))
        return Failure::mismatch(differs + *difference + "); nothing was changed");
    if (const int code = privateFolder->moveOut(base, target); code != 0)
        return Failure::copyFailed(target + ": " + std::strerror(code));
    return std::nullopt;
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
    std::string anchor;  // where the walk to the copy begins: the root, or the disk's mount point
    if (destinationRoot) {
        anchor = standardized(*destinationRoot);
        destinationPath = freeName(anchor, lastComponent(folder));
    } else if (to) {
        anchor = to->path;
        destinationPath = destination(folder, to->path, *realHome);
    } else {
        return std::unexpected(Failure::refused("no destination was given"));
    }
    // The folders on the disk are made and entered from the anchor through descriptors, never
    // following a link or crossing a mount: whoever can write the disk cannot choose where the
    // copy goes.
    const std::string name = lastComponent(destinationPath);
    const auto parent = PathGuard::openFolder(parentPath(destinationPath), {anchor}, 0777);
    if (!parent) {
        removeEmptyParents(destinationPath);
        return std::unexpected(Failure::copyFailed(parent.error().path + ": " + parent.error().text));
    }
    if (auto failed = copyChecked(folder, parent->get(), name, name, "the copy differs from the original (")) {
        removeEmptyParents(destinationPath);
        return std::unexpected(*failed);
    }
    // What stands at the destination now is this move's checked copy, in the folder walked to.
    // The per-computer folder made for it goes too when left empty.
    const auto dropCopy = [&] {
        (void)PathGuard::removeIn(parent->get(), name, destinationPath);
        removeEmptyParents(destinationPath);
    };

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
                  .destinationRoot = destinationRoot ? std::optional(anchor) : std::nullopt,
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
    // The copy on the disk, and the folder that holds it, walked to through descriptors from
    // where the move's rules put it: no link on the disk is followed and no mount crossed.
    const auto anchor = copyAnchor(record, source, homeRoots);
    if (!anchor) return mismatchRefusal;
    const std::string copyName = lastComponent(record.destination);
    const auto diskParent = PathGuard::openFolder(parentPath(record.destination), {*anchor});
    const auto diskCopy = PathGuard::openFolder(record.destination, {*anchor});
    if (!diskParent || !diskCopy || !sameEntry(diskParent->get(), copyName, diskCopy->get())) return mismatchRefusal;
    // The folder that takes the copy back, walked to from the home.
    const auto homeParent = PathGuard::openFolder(parentPath(source), homeRoots);
    if (!homeParent) return mismatchRefusal;
    const int home = homeParent->get();
    // A copy the move made keeps the owner of the home's folder; a record that names anyone
    // else's folder would have it taken from them.
    struct stat copyStatus {};
    struct stat homeStatus {};
    if (::fstat(diskCopy->get(), &copyStatus) != 0 || ::fstat(home, &homeStatus) != 0 ||
        copyStatus.st_uid != homeStatus.st_uid)
        return mismatchRefusal;
    const std::string name = lastComponent(source);
    const std::string backName = name + ".norvo-back";
    const std::string back = source + ".norvo-back";

    (void)PathGuard::removeIn(home, backName, back);
    // Read through the descriptor of the copy that was checked, written into a folder of the
    // user's alone under the home's opened folder.
    if (auto failed = copyChecked(descriptorPath(diskCopy->get()) + "/.", home, name, backName, "the copy differs ("))
        return std::unexpected(*failed);

    // What stands at the source is checked again in the act that replaces it: a real folder
    // that appeared meanwhile is never removed; it stays, with the copy beside it.
    const auto keptBoth = [&] {
        return std::unexpected(Failure::refused(source + " is a folder again: it stays as it is, and the copy from " +
                                                record.volumeName + " is kept beside it as " + back));
    };
    if (isRealFolder(source)) {
        // The upkeep's stand-in, as checked above: set aside, and removed only while it is
        // still the very folder the upkeep made.
        const std::string asideName = name + ".norvo-stand-in";
        if (::renameat2(home, name.c_str(), home, asideName.c_str(), RENAME_NOREPLACE) == 0) {
            if (folderIdentity(home, asideName) != record.standIn) {
                (void)::renameat2(home, asideName.c_str(), home, name.c_str(), RENAME_NOREPLACE);
                return keptBoth();
            }
            (void)PathGuard::removeIn(home, asideName, source + ".norvo-stand-in");
        }
    } else if (::unlinkat(home, name.c_str(), 0) != 0 && errno == EISDIR) {
        // Unlinking never takes a folder: one stands there now.
        return keptBoth();
    }
    if (::renameat2(home, backName.c_str(), home, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int code = errno;
        if (struct stat now {}; ::fstatat(home, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode))
            return keptBoth();
        (void)PathGuard::link(source, record.destination, homeRoots);
        (void)PathGuard::removeIn(home, backName, back);
        return std::unexpected(Failure::linkFailed("could not put it back: " + std::string(std::strerror(code))));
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
    (void)PathGuard::removeIn(diskParent->get(), copyName, record.destination);
    removeEmptyParents(record.destination);
    log("moved_back", actor, record.title, mib(bytes) + " MB \u2190 " + record.volumeName, clock, store);
    return {};
}

}  // namespace norvo::Relocation
