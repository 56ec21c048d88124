#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The nearest folder above `path` (standardized) whose own entry is a folder: a link there is
// not one, and "/" always is. Empty for a relative path with none.
std::string nearestFolder(const std::string& path) {
    std::string folder = parentPath(path);
    for (struct stat info {}; !folder.empty() && folder != "/"; folder = parentPath(folder))
        if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) break;
    return folder;
}

// The folder at `path` opened as given, its last component followed only when it may be a
// link; else why not.
std::expected<Descriptor, std::string> openAnchor(const std::string& path, bool mayBeALink) {
    if (mayBeALink) {
        auto opened = PathGuard::openFolder(path, {path});
        if (!opened) return std::unexpected(opened.error().text);
        return std::move(*opened);
    }
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(std::string(std::strerror(errno)));
    return folder;
}

// `path` relative to `root`, a folder it lies below ("/" too).
std::string relativeTo(const std::string& path, const std::string& root) {
    return path.substr(root == "/" ? 1 : root.size() + 1);
}

// The folder holding the entry `below` (relative to the open folder `anchor`), walked to from
// it: the anchor itself (a descriptor of its own) when the entry lies directly in it.
std::expected<Descriptor, PathGuard::Error> folderOf(int anchor, const std::string& below, const std::string& path,
                                                     std::optional<mode_t> make = std::nullopt) {
    const auto slash = below.rfind('/');
    if (slash == std::string::npos) {
        Descriptor own(::fcntl(anchor, F_DUPFD_CLOEXEC, 0));
        if (!own.valid()) return std::unexpected(PathGuard::Error{path, errno, std::strerror(errno)});
        return own;
    }
    return PathGuard::openFolderIn(anchor, std::string_view(below).substr(0, slash), path, make);
}

// Both descriptors are of one entry: `name` of the open folder `parent`, and `entry`.
bool sameEntry(int parent, const std::string& name, int entry) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(entry, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A checked copy: the name it took, and the identity of its folder (none where it could not
// be read).
struct CheckedCopy {
    std::string name;
    std::optional<FolderIdentity> identity;
};

// Copies `from` into a fresh folder of the user's alone made in the open folder `parent`,
// checks the copy there and only then renames it to `target` in `parent`, never replacing
// anything: with `orFreeName`, to the first of `target`, `target` + " 2", " 3" … that is free.
// The name it took and the identity of the copy, read while it was still in the folder no one
// else can change; else the failure, with no copy left (a mismatch's text begins with
// `differs`).
std::expected<CheckedCopy, Failure> copyChecked(const TreeAt& from, int parent, const std::string& base,
                                                const std::string& target, const std::string& differs,
                                                bool orFreeName = false) {
    const auto privateFolder = PrivateFolder::make(parent, base);
    if (!privateFolder) return std::unexpected(privateFolder.error());
    if (auto copied = copyTree(from, TreeAt{.folder = privateFolder->descriptor(), .path = base}); !copied)
        return std::unexpected(copied.error());
    const std::string original = from.folder < 0 ? from.path : descriptorPath(from.folder) + "/" + from.path;
    if (const auto difference = compareTrees(original, descriptorPath(privateFolder->descriptor()) + "/" + base))
        return std::unexpected(Failure::mismatch(differs + *difference + "); nothing was changed"));
    // A rename keeps the inode, the handle and the birth time.
    const auto identity = folderIdentity(privateFolder->descriptor(), base);
    for (int number = 1; number < 1000; ++number) {
        const std::string name = number == 1 ? target : target + " " + std::to_string(number);
        const int code = privateFolder->moveOut(base, name);
        if (code == 0) return CheckedCopy{.name = name, .identity = identity};
        if (code != EEXIST || !orFreeName) return std::unexpected(Failure::copyFailed(name + ": " + std::strerror(code)));
    }
    return std::unexpected(Failure::copyFailed(target + ": " + std::strerror(EEXIST)));
}

// The folder at the absolute `path`, walked to from "/" one component at a time without
// following a link anywhere on the way, the folder itself included; a mount point on the way
// is entered (a disk is one). The errno value where it cannot be reached so: ELOOP or ENOTDIR
// for a link.
std::expected<Descriptor, int> openThroughNoLink(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(errno);
    for (const auto part : splitDroppingEmpty(path, '/')) {
        const std::string name(part);
        if (name == "." || name == "..") return std::unexpected(EINVAL);
        Descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        folder = std::move(next);
    }
    Descriptor opened(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return std::unexpected(errno);
    return opened;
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

    std::string destinationPath;
    std::string root;    // the destination root, as the record keeps it
    std::string anchor;  // where the walk to the copy begins: the disk's mount point, or the root
    bool anchorMayBeALink = true;
    if (destinationRoot) {
        root = standardized(*destinationRoot);
        destinationPath = freeName(root, lastComponent(folder));
        // A root on the disk that is not there yet is made from the disk's mount point, folder
        // by folder, as the rest of the way is; without a disk, from the nearest folder above it
        // that is there, itself no link.
        const std::string mountPoint = to ? standardized(to->path) : std::string();
        if (to && root != mountPoint && isUnder(root, mountPoint)) {
            anchor = mountPoint;
        } else if (isFolder(root)) {
            anchor = root;
        } else {
            anchor = nearestFolder(root);
            anchorMayBeALink = false;
        }
    } else if (to) {
        anchor = to->path;
        destinationPath = destination(folder, to->path, *realHome);
    } else {
        return std::unexpected(Failure::refused("no destination was given"));
    }
    // The anchor is opened once, as given (the disk's mount point, the root the owner named),
    // and before the programs that use the folder are asked, which may take a minute; the
    // folders below it are made and entered from it through descriptors, never following a link
    // or crossing a mount, and so are the folders a failed move removes again: whoever can write
    // the disk cannot choose where the copy goes, nor what goes with it.
    const auto anchorFolder = openAnchor(anchor, anchorMayBeALink);
    if (auto busy = inUse(users(folder))) return std::unexpected(*busy);
    if (!anchorFolder) return std::unexpected(Failure::copyFailed(anchor + ": " + anchorFolder.error()));
    const std::string below = relativeTo(destinationPath, anchor);
    const std::string name = lastComponent(destinationPath);
    const auto parent = folderOf(anchorFolder->get(), below, parentPath(destinationPath), 0777);
    if (!parent) {
        removeEmptyParents(anchorFolder->get(), below);
        return std::unexpected(Failure::copyFailed(parent.error().path + ": " + parent.error().text));
    }
    const auto copied = copyChecked(TreeAt{.folder = -1, .path = folder}, parent->get(), name, name,
                                    "the copy differs from the original (");
    if (!copied) {
        removeEmptyParents(anchorFolder->get(), below);
        return std::unexpected(copied.error());
    }
    // The folder the way back walks to the copy from, as this move holds it: the root, in which
    // the copy lies, else the disk's mount point.
    const auto rootIdentity = folderIdentity(destinationRoot ? parent->get() : anchorFolder->get(), "");
    // What stands at the destination now is this move's checked copy, in the folder walked to.
    // The per-computer folder made for it goes too when left empty.
    const auto dropCopy = [&] {
        (void)PathGuard::removeIn(parent->get(), name, destinationPath);
        removeEmptyParents(anchorFolder->get(), below);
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
                  .destinationRoot = destinationRoot ? std::optional(root) : std::nullopt,
                  .standIn = std::nullopt,
                  .copyIdentity = copied->identity,
                  .rootIdentity = rootIdentity};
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
    // The folder that takes the copy back, walked to from the home, and what stands at the
    // source in it: the link to the copy, the upkeep's own stand-in, or nothing. The link is
    // known by its identity from here on, so that only that very link is ever replaced.
    const auto homeParent = PathGuard::openFolder(parentPath(source), homeRoots);
    if (!homeParent) return mismatchRefusal;
    const int home = homeParent->get();
    const std::string name = lastComponent(source);
    std::optional<EntryIdentity> seenLink;
    struct stat seen {};
    if (::fstatat(home, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(seen.st_mode)) {
            std::array<char, PATH_MAX> target{};
            const auto length = ::readlinkat(home, name.c_str(), target.data(), target.size());
            if (length < 0 || std::string(target.data(), static_cast<std::size_t>(length)) != record.destination)
                return mismatchRefusal;
            seenLink = entryIdentity(home, name);
            if (!seenLink || seenLink->kind != S_IFLNK) return mismatchRefusal;
        } else if (S_ISDIR(seen.st_mode)) {
            // Only the upkeep's own stand-in is replaced; any other folder there is the owner's.
            if (!record.regrows || !record.fallback || !isStandIn(record, folderIdentity(home, name)))
                return mismatchRefusal;
        } else {
            return mismatchRefusal;
        }
    } else if (errno != ENOENT) {
        return mismatchRefusal;
    }
    // The copy on the disk, and the folder that holds it, walked to through descriptors from
    // where the move's rules put it, opened once: no link is followed on the whole way from "/"
    // (mount points above that folder are entered: the disk is one), and no mount crossed below
    // it, now or when the emptied folders go. Where the way holds a link (one of the owner's
    // setup, or one put in place of a folder the move made), the folders reached through it are
    // taken only when they are the very ones the move recorded. Where there is none, they are not
    // asked for: a disk mounted again may number its folders anew (FAT and exFAT do).
    const auto anchor = copyAnchor(record, source, homeRoots);
    if (!anchor) return mismatchRefusal;
    Descriptor anchorFolder;
    bool throughALink = false;
    if (auto plain = openThroughNoLink(*anchor)) {
        anchorFolder = std::move(*plain);
    } else {
        if (!record.rootIdentity || !record.copyIdentity) return mismatchRefusal;
        auto given = PathGuard::openFolder(*anchor, {*anchor});
        if (!given || folderIdentity(given->get(), "") != record.rootIdentity) return mismatchRefusal;
        anchorFolder = std::move(*given);
        throughALink = true;
    }
    const std::string below = relativeTo(record.destination, *anchor);
    const std::string copyName = lastComponent(record.destination);
    const auto diskParent = folderOf(anchorFolder.get(), below, parentPath(record.destination));
    const auto diskCopy = PathGuard::openFolderIn(anchorFolder.get(), below, record.destination);
    if (!diskParent || !diskCopy || !sameEntry(diskParent->get(), copyName, diskCopy->get())) return mismatchRefusal;
    if (throughALink && folderIdentity(diskCopy->get(), "") != record.copyIdentity) return mismatchRefusal;
    // A copy the move made keeps the owner of the home's folder; a record that names anyone
    // else's folder would have it taken from them.
    struct stat copyStatus {};
    struct stat homeStatus {};
    if (::fstat(diskCopy->get(), &copyStatus) != 0 || ::fstat(home, &homeStatus) != 0 ||
        copyStatus.st_uid != homeStatus.st_uid)
        return mismatchRefusal;

    // Read through the descriptor of the copy that was checked, written into a folder of the
    // user's alone under the home's opened folder, and put beside the source under the first
    // free ".norvo-back" name: an entry already there (a copy an earlier way back kept) stays.
    const auto copied = copyChecked(TreeAt{.folder = diskCopy->get(), .path = "."}, home, name,
                                    name + ".norvo-back", "the copy differs (", true);
    if (!copied) return std::unexpected(copied.error());
    const std::string backName = copied->name;
    const std::string back = parentPath(source) + "/" + backName;

    // The copy takes the source's place in one exchange, and what came out must be what was
    // seen there: anything else (a folder made or a file saved there meanwhile) is put back at
    // once and stays, with the copy beside it.
    const auto expected = [&](int folder, const std::string& entry) {
        if (seenLink) return entryIdentity(folder, entry) == seenLink;
        return isStandIn(record, folderIdentity(folder, entry));
    };
    const auto replaced = replaceEntry(home, name, backName, expected);
    if (replaced.outcome == Replacement::kept) {
        struct stat now {};
        const bool folderThere = ::fstatat(home, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode);
        return std::unexpected(Failure::refused(source + (folderThere ? " is a folder again" : " changed meanwhile") +
                                                ": it stays as it is, and the copy from " + record.volumeName +
                                                " is kept beside it as " + back));
    }
    if (replaced.outcome == Replacement::failed) {
        (void)PathGuard::link(source, record.destination, homeRoots);
        (void)PathGuard::removeIn(home, backName, back);
        return std::unexpected(Failure::linkFailed("could not put it back: " + std::string(std::strerror(replaced.code))));
    }
    if (replaced.outcome == Replacement::replaced) {
        // The link, or the stand-in with what was written into it while the disk was away.
        if (seenLink) (void)::unlinkat(home, backName.c_str(), 0);
        else (void)PathGuard::removeIn(home, backName, back);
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
    removeEmptyParents(anchorFolder.get(), below);
    log("moved_back", actor, record.title, mib(bytes) + " MB \u2190 " + record.volumeName, clock, store);
    return {};
}

}  // namespace norvo::Relocation
