/*
 * Removes, moves, links and checks files, but only at paths that lie below one of the folders the
 * caller names as roots. Each public call takes the same way: the text of the path is checked and
 * split under its longest matching root, the folder holding the last component is opened step by
 * step from that root, and the work is then done by name relative to that open descriptor. Because
 * no later step goes back to the full path, renaming a folder higher up does not redirect it. No
 * state is kept between calls, and failures come back as values with the path and the errno code.
 */
#include "NorvoCore/Cleanup/PathGuard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace norvo::PathGuard {
namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    // -1 stands for no descriptor, so a default object owns nothing and closes nothing.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The descriptor held before is closed here, which lets a walk down a tree replace its folder
    // at every step without piling up open ones. Without the self-assignment test, reset() would
    // close the very descriptor that is to be kept.
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// The code is passed by value, so errno is read before the string is built or strerror runs,
// either of which might change it.
Error failure(std::string_view path, int code) { return {std::string(path), code, std::strerror(code)}; }

bool isComponent(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The components of a relative path, as views into it: none may be empty, "." or "..".
std::optional<std::vector<std::string_view>> split(std::string_view relative) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = relative.find('/', start);
        const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // One bad component rejects the whole path: "a/b" gives "a" and "b", while "a//b", "a/"
        // and "a/../b" give none. Refusing ".." here is what keeps a later walk from climbing out
        // of its root.
        if (!isComponent(part)) return std::nullopt;
        parts.push_back(part);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// An absolute path with at least one component, so "/" alone fails. A NUL is refused because the
// system calls take C strings: they would stop at it and act on a shorter name than the one
// checked.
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

// Works on the text alone and touches no file. A malformed path gives EINVAL, one under no root
// EPERM. The components are views into `path`, so the caller must keep its text alive as long as
// the result.
std::expected<Placed, Error> place(std::string_view path, const std::vector<std::string>& roots) {
    if (!isWellFormed(path)) return std::unexpected(failure(path, EINVAL));
    std::optional<std::string_view> best;
    for (const auto& candidate : roots) {
        const auto root = trimmedRoot(candidate);
        if (root != "/" && !isWellFormed(root)) continue;
        // The root "/" counts as length 0, so that the slash expected right after the root is the
        // path's first character. The size test asks for something beyond that slash, so a root is
        // not under itself. With the root "/a", "/a/b" matches, but "/ab/c" does not: its
        // character at index 2 is "b".
        const size_t length = root == "/" ? 0 : root.size();
        if (path.size() > length + 1 && path.starts_with(root.substr(0, length)) && path[length] == '/' &&
            (!best || root.size() > best->size()))
            best = root;
    }
    if (!best) return std::unexpected(failure(path, EPERM));
    const size_t length = *best == "/" ? 0 : best->size();
    // split cannot fail here: the whole path passed isWellFormed, and this is its tail after a
    // slash. For "/a/b/c" with the roots "/a" and "/a/b/", the longer one wins and only "c" is
    // below.
    return Placed{std::string(*best), *split(path.substr(length + 1))};
}

// Opens the folder holding the placed path's last component, walking down from the root
// without following any link.
std::expected<Descriptor, Error> openParent(std::string_view path, const Placed& placed) {
    // The root is opened as the caller named it, links followed; O_NOFOLLOW applies to the
    // components below it.
    Descriptor folder(::open(placed.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(failure(path, errno));
    // Stops before the last component, which the caller handles by name. With one component below,
    // the loop does not run and the root itself is the parent.
    for (size_t index = 0; index + 1 < placed.below.size(); ++index) {
        const std::string name(placed.below[index]);
        Descriptor next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(failure(path, errno));
        folder = std::move(next);
    }
    return folder;
}

// Removes the entry `name` of the open folder `parent` (on device `device`), whose path is
// `path`; a folder with everything below it, never leaving its file system. Keeps the first
// failure in `first` and goes on.
void removeEntry(int parent, dev_t device, const std::string& name, const std::string& path, bool knownFolder,
                 std::optional<Error>& first) {
    // `knownFolder` only saves a call. When it is false and the entry is a folder, unlinkat
    // answers EISDIR and the code goes on to the folder branch. A link is removed itself, not what
    // it points to.
    if (!knownFolder) {
        if (::unlinkat(parent, name.c_str(), 0) == 0) return;
        if (errno != EISDIR) {
            if (!first) first = failure(path, errno);
            return;
        }
    }
    Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // Not a folder after all (replaced meanwhile): remove it as an entry.
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(parent, name.c_str(), 0) == 0) return;
        if (!first) first = failure(path, errno);
        return;
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        if (!first) first = failure(path, errno);
        return;
    }
    // A folder on another device is a mount point: it is reported as EXDEV and nothing in it is
    // touched.
    if (status.st_dev != device) {
        if (!first) first = failure(path, EXDEV);
        return;
    }
    // Read every name first, so that removing entries does not disturb the listing.
    std::vector<std::pair<std::string, bool>> entries;
    {
        // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
        // `folder` stays open for removing the entries. The listing is closed before the
        // recursion, which leaves one open descriptor for each level of depth.
        const int listing = ::dup(folder.get());
        DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (directory == nullptr) {
            if (listing >= 0) ::close(listing);
            if (!first) first = failure(path, errno);
            return;
        }
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view entryName = entry->d_name;
            if (entryName == "." || entryName == "..") continue;
            // File systems that do not report a type give DT_UNKNOWN, which counts as not a folder
            // here; removeEntry then finds out by trying.
            entries.emplace_back(entryName, entry->d_type == DT_DIR);
        }
        ::closedir(directory);
    }
    for (const auto& [entryName, isFolder] : entries)
        removeEntry(folder.get(), device, entryName, path + "/" + entryName, isFolder, first);
    folder = Descriptor();
    // When something below could not be removed, this fails as well because the folder is not
    // empty; `first` then already holds the real cause and is kept.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = failure(path, errno);
}

std::expected<dev_t, Error> deviceOf(int folder, std::string_view path) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return std::unexpected(failure(path, errno));
    return status.st_dev;
}

}  // namespace

// A failure does not mean that nothing was removed: the rest of the tree is still worked through,
// and the first error is returned.
std::expected<void, Error> remove(std::string_view path, const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    const auto device = deviceOf(parent->get(), path);
    if (!device) return std::unexpected(device.error());
    std::optional<Error> first;
    removeEntry(parent->get(), *device, std::string(placed->below.back()), std::string(path), false, first);
    if (first) return std::unexpected(std::move(*first));
    return {};
}

// The folder itself stays. An empty result means that every entry listed was removed.
std::vector<Error> removeContents(std::string_view folder, const std::vector<std::string>& roots) {
    // The folder may be a root itself: what is removed are its entries, each under it.
    const std::string entry = std::string(folder) + "/x";  // the views of `placed` point into it
    // The added "x" need not exist; it only makes the folder the parent. For the root "/a", "/a/x"
    // opens "/a" itself, and for "/a/b", "/a/b/x" opens "b" below it.
    const auto placed = place(entry, roots);
    if (!placed) return {failure(folder, placed.error().code)};
    auto opened = openParent(folder, *placed);
    if (!opened) return {opened.error()};
    const auto device = deviceOf(opened->get(), folder);
    if (!device) return {device.error()};

    std::vector<std::pair<std::string, bool>> entries;
    {
        const int listing = ::dup(opened->get());
        DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (directory == nullptr) {
            if (listing >= 0) ::close(listing);
            return {failure(folder, errno)};
        }
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            entries.emplace_back(name, entry->d_type == DT_DIR);
        }
        ::closedir(directory);
    }
    std::vector<Error> failures;
    for (const auto& [name, isFolder] : entries) {
        // Each entry has its own first failure, so one that cannot be removed does not stop the
        // others and adds one error at most. The error names the entry directly in the folder,
        // even when the cause lay deeper.
        std::optional<Error> first;
        const std::string path = std::string(folder) + "/" + name;
        removeEntry(opened->get(), *device, name, path, isFolder, first);
        if (first) failures.push_back(failure(path, first->code));
    }
    return failures;
}

// Both ends must lie under a root, though not the same one. RENAME_NOREPLACE makes an existing
// target fail with EEXIST instead of being overwritten, and a rename cannot cross file systems
// (EXDEV): nothing is copied instead.
std::expected<void, Error> move(std::string_view from, std::string_view to, const std::vector<std::string>& roots) {
    const auto source = place(from, roots);
    if (!source) return std::unexpected(source.error());
    const auto target = place(to, roots);
    if (!target) return std::unexpected(target.error());
    auto sourceParent = openParent(from, *source);
    if (!sourceParent) return std::unexpected(sourceParent.error());
    auto targetParent = openParent(to, *target);
    if (!targetParent) return std::unexpected(targetParent.error());
    const std::string sourceName(source->below.back());
    const std::string targetName(target->below.back());
    if (::renameat2(sourceParent->get(), sourceName.c_str(), targetParent->get(), targetName.c_str(),
                    RENAME_NOREPLACE) != 0)
        return std::unexpected(failure(from, errno));
    return {};
}

// Succeeds when an entry is there. The last component is not followed, so a dangling link counts
// as present.
std::expected<void, Error> check(std::string_view path, const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(placed->below.back());
    struct stat status {};
    if (::fstatat(parent->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(failure(path, errno));
    return {};
}

// Only the place of the link is matched against the roots; `target` is written as given and need
// not exist. An entry already at `path` makes it fail with EEXIST.
std::expected<void, Error> link(std::string_view path, const std::string& target,
                                const std::vector<std::string>& roots) {
    const auto placed = place(path, roots);
    if (!placed) return std::unexpected(placed.error());
    auto parent = openParent(path, *placed);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(placed->below.back());
    if (::symlinkat(target.c_str(), parent->get(), name.c_str()) != 0) return std::unexpected(failure(path, errno));
    return {};
}

}  // namespace norvo::PathGuard
