/*
 * Moves an item into a freedesktop.org trash by renaming it within its own file system, beside an
 * info file that records where it came from and when. A path enters at move, which opens the
 * item's parent folder; moveEntry then picks the home trash or one at the top of the item's mount,
 * and place reserves a name there and renames. Failures travel back as errno values wrapped in
 * PlatformError. The script runner supplied at the end runs nothing.
 */
#include "NorvoCore/Platform/Trash.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {

PlatformError PlatformError::posix(int code) {
    return {std::string(posixDomain), code, std::nullopt, std::strerror(code)};
}

namespace {

constexpr int mostNames = 1000;  // names tried for one item before giving up

std::unexpected<PlatformError> posixFailure(int code) { return std::unexpected(PlatformError::posix(code)); }

// The freedesktop.org rule for the home trash: $XDG_DATA_HOME only when absolute.
std::string homeTrashFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return standardized(std::string(data) + "/Trash");
    return standardized(home() + "/.local/share/Trash");
}

// The device of the folder, or of its nearest existing parent when it does not exist yet.
std::optional<dev_t> deviceOfFolder(std::string folder) {
    // Any stat failure climbs one level, not only a missing folder. With /home/u present but
    // .local missing, the trash path fails three times and the device of /home/u is the answer.
    for (;;) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) return info.st_dev;
        if (folder == "/" || folder.empty()) return std::nullopt;
        folder = parentPath(folder);
    }
}

// The default way to find the top of a mount: climbs while the parent is on the starting folder's
// device. If the device changes between /mnt and /mnt/usb, then /mnt/usb/a/b gives /mnt/usb. A
// folder without a readable status comes back unchanged.
std::string highestOfSameDevice(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return folder;
    std::string top = folder;
    while (top != "/") {
        const std::string up = parentPath(top);
        struct stat above {};
        if (::stat(up.c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
        top = up;
    }
    return top;
}

// Every byte outside the unreserved characters and "/" as %XX, as the info file's Path= wants.
std::string percentEncodedPath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type matters: a negative char would give a negative index into digits. Byte
    // 0xC3 gives digits[12] and digits[3], so "%C3".
    for (const unsigned char byte : path) {
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/';
        if (plain) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

// Local time without a zone offset. A time that cannot be converted gives an empty string, which
// leaves DeletionDate empty but does not stop the move.
std::string localDateTime(Date date) {
    const auto seconds = static_cast<std::time_t>(date.secondsSince1970);
    std::tm local {};
    if (!::localtime_r(&seconds, &local)) return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, length);
}

// A folder of the trash: created when missing, then opened without following a link.
std::expected<Descriptor, int> openFolder(int at, const char* name) {
    // An existing entry is accepted here and judged by the open below, which fails for a link or a
    // plain file. The mode applies only to a folder created now.
    if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    Descriptor folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(errno);
    return folder;
}

// Renames without replacing what may have appeared at the destination since it was checked.
int renameInto(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes lead to the plain rename. EEXIST goes back to place, which then tries
    // another name.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the reserved info name keeps compliant programs away.
    if (::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0) return 0;
    return errno;
}

class FreedesktopTrash final : public Trash {
public:
    FreedesktopTrash(std::string folder, Clock& clock, TopOfMount topOfMount)
        : folder_(std::move(folder)), clock_(clock), topOfMount_(std::move(topOfMount)) {
        if (!topOfMount_) topOfMount_ = highestOfSameDevice;
    }

    std::expected<Placed, PlatformError> move(const std::string& path) override {
        if (path.empty()) return posixFailure(ENOENT);
        const std::string name = lastComponent(path);
        if (!isPlainName(name)) return posixFailure(EINVAL);
        std::string parentText = parentPath(path);
        if (parentText.empty()) parentText = ".";
        char resolved[PATH_MAX];
        // Only the parent is resolved, so an item that is itself a link is moved as a link and its
        // target stays put.
        if (!::realpath(parentText.c_str(), resolved)) return posixFailure(errno);
        const std::string parent = resolved;
        Descriptor parentFolder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parentFolder.valid()) return posixFailure(errno);
        return moveEntry(parentFolder.get(), name, (parent == "/" ? "" : parent) + "/" + name);
    }

    // The item is identified by the open folder and its name; original must be absolute and serves
    // for the record and for finding the mount's trash.
    std::expected<Placed, PlatformError> moveEntry(int parentFolder, const std::string& name,
                                                   const std::string& original) override {
        if (!isPlainName(name) || original.empty() || original.front() != '/') return posixFailure(EINVAL);
        struct stat item {};
        // Confirms that the item exists before any trash folder is created for it.
        if (::fstatat(parentFolder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return posixFailure(errno);
        struct stat where {};
        if (::fstat(parentFolder, &where) != 0) return posixFailure(errno);

        const std::string home = folder_.empty() ? homeTrashFolder() : folder_;
        // An empty optional equals no device, so a home trash without a reachable parent falls
        // through to the mount's own trash.
        if (deviceOfFolder(home) == where.st_dev) {
            // Cleared so that a failure of makeFolders that sets no errno is reported as ENOTDIR
            // rather than as a stale code.
            errno = 0;
            if (!makeFolders(home)) return posixFailure(errno ? errno : ENOTDIR);
            Descriptor trash(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!trash.valid()) return posixFailure(errno);
            return place(parentFolder, name, trash.get(), home, original);
        }

        // Another file system: its own trash at the top of its mount, the user's alone. The
        // names only find that trash and the record's relative path; the move itself goes from
        // the caller's folder, and only into a trash on the same file system.
        const auto parent = realPath(parentPath(original));
        if (!parent) return posixFailure(EXDEV);
        const std::string top = topOfMount_(*parent);
        const std::string trashFolder = (top == "/" ? "" : top) + "/.Trash-" + std::to_string(::getuid());
        const auto trash = openFolder(AT_FDCWD, trashFolder.c_str());
        if (!trash) return posixFailure(EXDEV);
        struct stat owner {};
        // Checked on the open descriptor, so the folder examined is the very one the item is moved
        // into.
        if (::fstat(trash->get(), &owner) != 0 || owner.st_uid != ::getuid() || owner.st_dev != where.st_dev)
            return posixFailure(EXDEV);
        const std::string resolved = (*parent == "/" ? "" : *parent) + "/" + name;
        if (!isUnder(resolved, top) || resolved.size() <= top.size()) return posixFailure(EXDEV);
        // With top "/mnt/usb" (8 characters), "/mnt/usb/a/b.txt" is cut at 9 and gives "a/b.txt".
        // The size check above keeps the cut within the string.
        const std::string relative = resolved.substr(top == "/" ? 1 : top.size() + 1);
        return place(parentFolder, name, trash->get(), trashFolder, relative);
    }

private:
    std::expected<Placed, PlatformError> place(int parentFolder, const std::string& name, int trash,
                                               const std::string& trashFolder, const std::string& recordedPath) {
        auto files = openFolder(trash, "files");
        if (!files) return posixFailure(files.error());
        auto infos = openFolder(trash, "info");
        if (!infos) return posixFailure(infos.error());
        const std::string record = "[Trash Info]\nPath=" + percentEncodedPath(recordedPath) +
                                   "\nDeletionDate=" + localDateTime(clock_.now()) + "\n";

        for (int attempt = 1; attempt <= mostNames; ++attempt) {
            // Names run "a.txt", "a.txt.2", "a.txt.3" and so on.
            const std::string chosen = attempt == 1 ? name : name + "." + std::to_string(attempt);
            const std::string infoName = chosen + ".trashinfo";
            // The info file comes first: creating it exclusively reserves the name.
            Descriptor info(::openat(infos->get(), infoName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!info.valid()) {
                if (errno == EEXIST) continue;
                return posixFailure(errno);
            }
            // The code arrives by value, so the unlink cannot overwrite the errno being reported.
            const auto giveUp = [&](int code) {
                ::unlinkat(infos->get(), infoName.c_str(), 0);
                return posixFailure(code);
            };
            struct stat taken {};
            // An item may lie in files without an info file. Its name is passed over and the
            // reservation withdrawn, since the plain rename could replace it.
            if (::fstatat(files->get(), chosen.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                ::unlinkat(infos->get(), infoName.c_str(), 0);
                continue;
            }
            if (!writeAll(info.get(), record)) return giveUp(errno);
            // Closed by hand because a delayed write error may show only here; release keeps the
            // descriptor from being closed twice.
            if (::close(info.release()) != 0) return giveUp(errno);
            // The record is complete before the item moves, so the item does not arrive in files
            // without one.
            const int moved = renameInto(parentFolder, name, files->get(), chosen);
            if (moved == EEXIST) {
                ::unlinkat(infos->get(), infoName.c_str(), 0);
                continue;
            }
            if (moved != 0) return giveUp(moved);
            return Placed{trashFolder, trashFolder + "/files/" + chosen, trashFolder + "/info/" + infoName,
                          std::make_shared<const Descriptor>(std::move(*files)),
                          std::make_shared<const Descriptor>(std::move(*infos))};
        }
        return posixFailure(EEXIST);
    }

    std::string folder_;  // empty: the home trash of the moment
    Clock& clock_;
    TopOfMount topOfMount_;
};

class NoScripts final : public ScriptRunner {
public:
    Result run(const std::string&) override { return {}; }
};

}  // namespace

Trash& Trash::shared() {
    // The empty folder makes each move look up the home trash again, and the empty function
    // selects highestOfSameDevice.
    static FreedesktopTrash trash({}, SystemClock::shared(), {});
    return trash;
}

// The trash keeps a reference to the clock, so the clock must outlive it.
std::unique_ptr<Trash> Trash::at(std::string folder, Clock& clock, TopOfMount topOfMount) {
    return std::make_unique<FreedesktopTrash>(standardized(folder), clock, std::move(topOfMount));
}

ScriptRunner& ScriptRunner::shared() {
    static NoScripts runner;
    return runner;
}

}  // namespace norvo
