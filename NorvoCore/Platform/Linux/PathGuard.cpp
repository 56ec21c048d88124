#include "NorvoCore/Platform/PathGuard.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

// Older kernel headers lack the mount id of statx (Linux 5.8).
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace norvo::PathGuard {
namespace {

Error failure(std::string_view path, int code) { return {std::string(path), code, std::strerror(code)}; }

bool isComponent(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The components of a relative path, as views into it: none may be empty, "." or "..".
std::optional<std::vector<std::string_view>> split(std::string_view relative) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = relative.find('/', start);
        const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!isComponent(part)) return std::nullopt;
        parts.push_back(part);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool isWellFormed(std::string_view path) {
    return path.size() >= 2 && path.front() == '/' && path.find('\0') == std::string_view::npos &&
           split(path.substr(1)).has_value();
}

// A path's place under one of the roots: the root (the longest that matches) and the
// components below it, at least one, as views into the path.
struct Placed {
    std::string root;
    std::vector<std::string_view> below;
};

std::string_view trimmedRoot(std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

std::expected<Placed, Error> place(std::string_view path, const std::vector<std::string>& roots) {
    if (!isWellFormed(path)) return std::unexpected(failure(path, EINVAL));
    std::optional<std::string_view> best;
    for (const auto& candidate : roots) {
        const auto root = trimmedRoot(candidate);
        if (root != "/" && !isWellFormed(root)) continue;
        const size_t length = root == "/" ? 0 : root.size();
        if (path.size() > length + 1 && path.starts_with(root.substr(0, length)) && path[length] == '/' &&
            (!best || root.size() > best->size()))
            best = root;
    }
    if (!best) return std::unexpected(failure(path, EPERM));
    const size_t length = *best == "/" ? 0 : best->size();
    return Placed{std::string(*best), *split(path.substr(length + 1))};
}

// Where an entry lies: its file system and the mount it is reached through. A bind mount of
// the same disk keeps the device number, so only the mount id tells its mount point apart.
struct Place {
    dev_t device = 0;
    uint64_t mount = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

// The mount id of an open descriptor as /proc/self/mountinfo numbers mounts, read from the
// descriptor's own fdinfo: for kernels whose statx does not report it.
std::optional<uint64_t> mountFromProc(int descriptor) {
    const auto info = readFile("/proc/self/fdinfo/" + std::to_string(descriptor));
    if (!info) return std::nullopt;
    constexpr std::string_view key = "mnt_id:";
    for (size_t start = 0; start < info->size();) {
        size_t end = info->find('\n', start);
        if (end == std::string::npos) end = info->size();
        std::string_view line(info->data() + start, end - start);
        start = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        uint64_t mount = 0;
        const auto [last, error] = std::from_chars(line.data(), line.data() + line.size(), mount);
        if (error != std::errc() || last == line.data()) return std::nullopt;
        return mount;
    }
    return std::nullopt;
}

// The place of the entry `name` of the open folder `folder` (of the folder itself for ""),
// without following a final link or setting off an automount; the errno value on failure.
std::expected<Place, int> placeOf(int folder, const std::string& name) {
    struct statx status {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(folder, name.c_str(), flags, STATX_MNT_ID, &status) != 0) return std::unexpected(errno);
    Place place{makedev(status.stx_dev_major, status.stx_dev_minor), 0};
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        place.mount = status.stx_mnt_id;
        return place;
    }
    const Descriptor entry(name.empty() ? -1 : ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!name.empty() && !entry.valid()) return std::unexpected(errno);
    const auto mount = mountFromProc(name.empty() ? folder : entry.get());
    // Without a mount id no mount point can be told apart: refuse rather than guess.
    if (!mount) return std::unexpected(ENOTSUP);
    place.mount = *mount;
    return place;
}

// An open folder on the way down and where it lies.
struct Opened {
    Descriptor folder;
    Place place;
};

// Walks down from the open folder `folder` through the components `names` (all of them), without
// following any link or crossing into another mount (EXDEV); with `make`, a missing folder on
// the way is made with that mode. Answers the last folder reached.
std::expected<Opened, Error> walkDown(Descriptor folder, std::span<const std::string_view> names,
                                     std::string_view path, std::optional<mode_t> make) {
    auto place = placeOf(folder.get(), "");
    if (!place) return std::unexpected(failure(path, place.error()));
    const uint64_t rootMount = place->mount;
    for (const auto component : names) {
        const std::string name(component);
        if (make && ::mkdirat(folder.get(), name.c_str(), *make) != 0 && errno != EEXIST)
            return std::unexpected(failure(path, errno));
        Descriptor next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(failure(path, errno));
        place = placeOf(next.get(), "");
        if (!place) return std::unexpected(failure(path, place.error()));
        if (place->mount != rootMount) return std::unexpected(failure(path, EXDEV));
        folder = std::move(next);
    }
    return Opened{std::move(folder), *place};
}

// Opens the folder holding the placed path's last component, walking down from the root
// without following any link or crossing into another mount (EXDEV); with `make`, a missing
// folder on the way is made with that mode.
std::expected<Opened, Error> openParent(std::string_view path, const Placed& placed,
                                       std::optional<mode_t> make = std::nullopt) {
    Descriptor folder(::open(placed.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(failure(path, errno));
    return walkDown(std::move(folder), std::span(placed.below).first(placed.below.size() - 1), path, make);
}

// The entry `name` of the walked folder is there and no mount point (EXDEV for one).
std::expected<void, Error> onSameMount(const Opened& parent, const std::string& name, std::string_view path) {
    const auto place = placeOf(parent.folder.get(), name);
    if (!place) return std::unexpected(failure(path, place.error()));
    if (place->mount != parent.place.mount) return std::unexpected(failure(path, EXDEV));
    return {};
}

// Removes the entry `name` of the open folder `parent` (at `place`), whose path is `path`; a
// folder with everything below it, never leaving its file system or mount. With an `owner`,
// only entries of that user go: any other user's entry stays whole (EPERM), and so do the
// folders above it. Keeps the first failure in `first` and goes on.
void removeEntry(int parent, const Place& place, const std::string& name, const std::string& path, bool knownFolder,
                 std::optional<uid_t> owner, std::optional<Error>& first) {
    if (owner) {
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!first) first = failure(path, errno);
            return;
        }
        if (status.st_uid != *owner) {
            if (!first) first = failure(path, EPERM);
            return;
        }
        knownFolder = S_ISDIR(status.st_mode);
    }
    if (!knownFolder) {
        if (::unlinkat(parent, name.c_str(), 0) == 0) return;
        if (errno != EISDIR) {
            int code = errno;
            // A file mounted over the entry: say it is another mount, not just busy.
            if (code == EBUSY)
                if (const auto entry = placeOf(parent, name); entry && entry->mount != place.mount) code = EXDEV;
            if (!first) first = failure(path, code);
            return;
        }
    }
    Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // Not a folder after all (replaced meanwhile): remove it as an entry, when it may be.
        if ((errno == ENOTDIR || errno == ELOOP) && !owner && ::unlinkat(parent, name.c_str(), 0) == 0) return;
        if (!first) first = failure(path, errno);
        return;
    }
    if (owner) {
        // The folder as opened, not as looked at before: it may have been swapped meanwhile.
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0 || status.st_uid != *owner) {
            if (!first) first = failure(path, EPERM);
            return;
        }
    }
    const auto folderPlace = placeOf(folder.get(), "");
    if (!folderPlace) {
        if (!first) first = failure(path, folderPlace.error());
        return;
    }
    if (*folderPlace != place) {
        if (!first) first = failure(path, EXDEV);
        return;
    }
    // Read every name first, so that removing entries does not disturb the listing.
    const auto entries = folderEntries(folder.get());
    if (!entries) {
        if (!first) first = failure(path, entries.error());
        return;
    }
    for (const auto& entry : *entries)
        removeEntry(folder.get(), place, entry.name, path + "/" + entry.name, entry.type == DT_DIR, owner, first);
    folder = Descriptor();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = failure(path, errno);
}

// `remove`, only of what `owner` owns when one is given.
std::expected<void, Error> removePlaced(std::string_view path, const std::vector<std::string>& roots,
                                        std::optional<uid_t> owner) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    const auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    std::optional<Error> first;
    removeEntry(parent->folder.get(), parent->place, std::string(placed->below.back()), std::string(path), false,
                owner, first);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace

std::expected<void, Error> remove(std::string_view path, const std::vector<std::string>& roots) {
    return removePlaced(path, roots, std::nullopt);
}

std::expected<void, Error> remove(std::string_view path, const std::vector<std::string>& roots, uid_t owner) {
    return removePlaced(path, roots, owner);
}

std::expected<void, Error> removeIn(int folder, const std::string& name, std::string_view path) {
    if (!isComponent(name) || name.find('/') != std::string::npos) return std::unexpected(failure(path, EINVAL));
    const auto where = placeOf(folder, "");
    if (!where) return std::unexpected(failure(path, where.error()));
    std::optional<Error> first;
    removeEntry(folder, *where, name, std::string(path), false, std::nullopt, first);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

std::expected<Parent, Error> parentOf(std::string_view path, const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    std::string name(placed->below.back());
    if (auto unmounted = onSameMount(*parent, name, path); !unmounted) return std::unexpected(unmounted.error());
    return Parent{std::move(parent->folder), std::move(name)};
}

std::expected<Descriptor, Error> openFolder(std::string_view path, const std::vector<std::string>& roots,
                                            std::optional<mode_t> make) {
    if (!isWellFormed(path) && path != "/") return std::unexpected(failure(path, EINVAL));
    for (const auto& candidate : roots) {
        // A root itself is the anchor: opened as given.
        if (trimmedRoot(candidate) != path) continue;
        const std::string rootPath(path);
        if (make && ::mkdir(rootPath.c_str(), *make) != 0 && errno != EEXIST) return std::unexpected(failure(path, errno));
        Descriptor root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) return std::unexpected(failure(path, errno));
        return root;
    }
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    auto parent = openParent(path, *placed, make);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(placed->below.back());
    if (make && ::mkdirat(parent->folder.get(), name.c_str(), *make) != 0 && errno != EEXIST)
        return std::unexpected(failure(path, errno));
    Descriptor folder(::openat(parent->folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(failure(path, errno));
    const auto where = placeOf(folder.get(), "");
    if (!where) return std::unexpected(failure(path, where.error()));
    if (where->mount != parent->place.mount) return std::unexpected(failure(path, EXDEV));
    return folder;
}

std::expected<Descriptor, Error> openFolderIn(int root, std::string_view relative, std::string_view path,
                                              std::optional<mode_t> make) {
    const auto names = split(relative);
    if (!names || relative.find('\0') != std::string_view::npos) return std::unexpected(failure(path, EINVAL));
    Descriptor start(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!start.valid()) return std::unexpected(failure(path, errno));
    auto opened = walkDown(std::move(start), *names, path, make);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->folder);
}

std::vector<Error> removeContents(std::string_view folder, const std::vector<std::string>& roots) {
    // Placed like any other path: a root itself is refused, never emptied.
    const auto placed = place(folder, roots);
    if (!placed) return {placed.error()};
    const auto parent = openParent(folder, *placed);
    if (!parent) return {parent.error()};
    const std::string name(placed->below.back());
    Descriptor opened(::openat(parent->folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return {failure(folder, errno)};
    const auto where = placeOf(opened.get(), "");
    if (!where) return {failure(folder, where.error())};
    if (where->mount != parent->place.mount) return {failure(folder, EXDEV)};
    return removeContentsIn(opened.get(), folder);
}

std::vector<Error> removeContentsIn(int folder, std::string_view path) {
    const auto where = placeOf(folder, "");
    if (!where) return {failure(path, where.error())};
    const auto entries = folderEntries(folder);
    if (!entries) return {failure(path, entries.error())};
    std::vector<Error> failures;
    for (const auto& entry : *entries) {
        std::optional<Error> first;
        const std::string inner = std::string(path) + "/" + entry.name;
        removeEntry(folder, *where, entry.name, inner, entry.type == DT_DIR, std::nullopt, first);
        if (first) failures.push_back(failure(inner, first->code));
    }
    return failures;
}

std::expected<void, Error> move(std::string_view from, std::string_view to, const std::vector<std::string>& roots) {
    const auto source = place(from, roots);
    if (!source) return std::unexpected(source.error());
    const auto target = place(to, roots);
    if (!target) return std::unexpected(target.error());
    const auto sourceParent = openParent(from, *source);
    if (!sourceParent) return std::unexpected(sourceParent.error());
    const auto targetParent = openParent(to, *target);
    if (!targetParent) return std::unexpected(targetParent.error());
    const std::string sourceName(source->below.back());
    const std::string targetName(target->below.back());
    if (auto unmounted = onSameMount(*sourceParent, sourceName, from); !unmounted)
        return std::unexpected(unmounted.error());
    if (::renameat2(sourceParent->folder.get(), sourceName.c_str(), targetParent->folder.get(), targetName.c_str(),
                    RENAME_NOREPLACE) != 0)
        return std::unexpected(failure(from, errno));
    return {};
}

std::expected<void, Error> check(std::string_view path, const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    const auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    return onSameMount(*parent, std::string(placed->below.back()), path);
}

std::expected<void, Error> link(std::string_view path, const std::string& target,
                                const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    const auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(placed->below.back());
    // A mount point in the way is reported as such; any other entry there fails below.
    if (auto unmounted = onSameMount(*parent, name, path); !unmounted && unmounted.error().code == EXDEV)
        return std::unexpected(unmounted.error());
    if (::symlinkat(target.c_str(), parent->folder.get(), name.c_str()) != 0)
        return std::unexpected(failure(path, errno));
    return {};
}

}  // namespace norvo::PathGuard
