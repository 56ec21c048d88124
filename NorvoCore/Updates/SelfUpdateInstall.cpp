#include "NorvoCore/Updates/SelfUpdateInstall.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/SHA256.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/Detached.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"
#include "NorvoCore/Updates/URLParts.hpp"
#include "NorvoCore/Workload/RemoteRun.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace norvo::SelfUpdate {
namespace {

namespace fs = std::filesystem;

constexpr double toolDeadline = 600;

// The swap script's lines; the text is fixed, the paths, the pid and the staged bundle's
// identity ("<device>:<inode>", as `stat -c %d:%i` prints it) come as arguments. The installed
// bundle is moved aside only when the folder at the staged path is still the one checked.
constexpr std::string_view swapText =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "rm -rf \"$4\"\n"
    "if [ \"$(stat -c %d:%i -- \"$2\" 2>/dev/null)\" = \"$5\" ] && mv \"$1\" \"$4\"; then\n"
    "  if mv \"$2\" \"$1\"; then rm -rf \"$4\"; else mv \"$4\" \"$1\"; fi\n"
    "fi\n"
    "open \"$1\"";

Failure fileFailure(const std::string& path, int error) { return Failure{path + ": " + std::strerror(error)}; }

std::string hdiutil() { return ToolPaths::path("/usr/bin/hdiutil"); }

// Detaches the image on every way out once it is attached.
class Attached {
public:
    explicit Attached(std::string mount) : mount_(std::move(mount)) {}
    ~Attached() { runTool(hdiutil(), {"detach", "-quiet", "-force", mount_}); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    std::string mount_;
};

// A staged bundle as it was copied and verified: the folder itself and a digest of its whole
// tree. The swap puts in place only a bundle that is still exactly this.
struct Staged {
    dev_t device = 0;
    ino_t inode = 0;
    SHA256::Digest tree{};

    // As `stat -c %d:%i` prints it, for the swap script.
    std::string identity() const { return std::to_string(device) + ":" + std::to_string(inode); }
    friend bool operator==(const Staged&, const Staged&) = default;
};

// The bundles this process staged, by the path `prepare` answered. Kept in memory: a record
// in the cache could be rewritten along with the bundle.
std::mutex stagedLock;
std::map<std::string, Staged>& stagedBundles() {
    static std::map<std::string, Staged> bundles;
    return bundles;
}

// The names in an open folder, "." and ".." left out, in byte order, so that a tree is read
// the same way each time; the errno value when it cannot be listed.
std::expected<std::vector<std::string>, int> sortedNames(int folder) {
    auto entries = folderEntries(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries) names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

// One entry of a tree in its digest: its path in the tree, its kind and mode, and what
// tells its content (a link's target; a file's size and content digest).
void addEntry(SHA256& tree, const std::string& relative, char kind, mode_t mode, std::string_view content) {
    const std::string head = relative + '\0' + kind + std::to_string(mode & 07777) + '\0';
    tree.update(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    tree.update(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

// The target of the link `name` in the open folder; the errno value when it cannot be read.
std::expected<std::string, int> linkTarget(int folder, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) == target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Reads the entry `name` of the open folder `from` into the tree's digest under `relative`,
// never following a link. With a `to` folder (not -1) it also copies the entry there as `as`,
// the way ditto does: links as links, modes kept, folders given their modes only once filled
// so that a read-only folder can still be copied into; nothing there is replaced or followed.
// 0, or the errno value of the first failure (EINVAL for a device, socket or pipe, which have
// no place in a bundle).
int walkEntry(int from, const std::string& name, const std::string& relative, SHA256& tree, int to = -1,
              const std::string& as = {}) {
    struct stat status {};
    if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(status.st_mode)) {
        const auto target = linkTarget(from, name);
        if (!target) return target.error();
        addEntry(tree, relative, 'l', status.st_mode, *target);
        if (to >= 0 && ::symlinkat(target->c_str(), to, as.c_str()) != 0) return errno;
        return 0;
    }
    if (S_ISDIR(status.st_mode)) {
        const Descriptor folder(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return errno;
        if (::fstat(folder.get(), &status) != 0) return errno;
        addEntry(tree, relative, 'd', status.st_mode, {});
        Descriptor copy;
        if (to >= 0) {
            if (::mkdirat(to, as.c_str(), 0700) != 0) return errno;
            copy = Descriptor(::openat(to, as.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!copy.valid()) return errno;
        }
        const auto names = sortedNames(folder.get());
        if (!names) return names.error();
        for (const std::string& entry : *names)
            if (const int failed = walkEntry(folder.get(), entry, relative.empty() ? entry : relative + "/" + entry,
                                             tree, copy.valid() ? copy.get() : -1, entry))
                return failed;
        if (copy.valid() && ::fchmod(copy.get(), status.st_mode & 07777) != 0) return errno;
        return 0;
    }
    if (!S_ISREG(status.st_mode)) return EINVAL;
    // Not blocking, in case a pipe took the file's place since it was looked at.
    const Descriptor file(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return errno;
    if (::fstat(file.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    Descriptor copy;
    if (to >= 0) {
        copy = Descriptor(::openat(to, as.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.valid()) return errno;
    }
    SHA256 content;
    std::vector<uint8_t> buffer(1u << 16);
    uint64_t size = 0;
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) break;
        content.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
        size += static_cast<uint64_t>(count);
        if (copy.valid() &&
            !writeAll(copy.get(), std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                                   static_cast<std::size_t>(count))))
            return errno ? errno : EIO;
    }
    const auto digest = content.finish();
    addEntry(tree, relative, 'f', status.st_mode,
             std::to_string(size) + '\0' + std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (copy.valid() && ::fchmod(copy.get(), status.st_mode & 07777) != 0) return errno;
    return 0;
}

// Copies the bundle folder `name` of the open folder `from` into the open folder `to` as `as`;
// the copy as staged, or nothing when any part could not be copied.
std::optional<Staged> copyBundle(int from, const std::string& name, int to, const std::string& as) {
    struct stat status {};
    if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    SHA256 tree;
    if (walkEntry(from, name, "", tree, to, as) != 0) return std::nullopt;
    if (::fstatat(to, as.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return Staged{status.st_dev, status.st_ino, tree.finish()};
}

// The bundle folder at `path` as it is now (a link there is not followed); the errno value
// when it cannot be read whole.
std::expected<Staged, int> stagedNow(const std::string& path) {
    const Descriptor bundle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bundle.valid()) return std::unexpected(errno);
    struct stat status {};
    if (::fstat(bundle.get(), &status) != 0) return std::unexpected(errno);
    SHA256 tree;
    if (const int failed = walkEntry(bundle.get(), ".", "", tree)) return std::unexpected(failed);
    return Staged{status.st_dev, status.st_ino, tree.finish()};
}

// Makes the folder `name` in the open folder `parent`, fresh and the user's alone, and opens
// it: anything already there, a link too, fails with EEXIST and is neither followed nor used.
std::expected<Descriptor, int> freshFolder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return std::unexpected(errno);
    Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(errno);
    return folder;
}

// Downloads the URL into a new file made in the open folder (named `folder` in failures); the
// file's name there once the server answered 200, which the caller moves into place.
std::expected<std::string, Failure> download(const std::string& url, int into, const std::string& folder,
                                             Fetcher& fetcher) {
    const auto file = createUniqueIn(into, "download-");
    if (!file) return std::unexpected(fileFailure(folder + "/download-XXXXXX", file.error()));
    const auto response = fetcher.download(FetchRequest{url, {{"User-Agent", "KestuNorvo"}}, 60}, file->descriptor);
    const bool closed = ::close(file->descriptor) == 0;
    if (!response || response->status != 200 || !closed) {
        const int error = errno;
        ::unlinkat(into, file->name.c_str(), 0);
        if (!response) return std::unexpected(Failure{response.error().text});
        if (response->status != 200) return std::unexpected(Failure{"download: HTTP error"});
        return std::unexpected(fileFailure(folder + "/" + file->name, error));
    }
    return file->name;
}

// The cache folder below "Library/Caches" of a home.
std::string belowCaches(const Product& product) {
    return product == Product::norvo() ? "KestuNorvo/update" : "KestuNorvo/update-" + product.bundleID;
}

// The product's cache folder, made when missing, walked to from the home's "Library/Caches"
// (opened as given: the owner may keep it anywhere) one folder at a time, never following a
// link or crossing a mount: a link planted in the place of "KestuNorvo" or of the cache folder
// itself is refused, not followed.
std::expected<Descriptor, Failure> openCache(const Product& product, std::string_view homeFolder) {
    const std::string caches = std::string(homeFolder) + "/Library/Caches";
    const std::string cache = cacheFolder(product, homeFolder);
    errno = 0;
    if (!makeFolders(caches)) return std::unexpected(fileFailure(caches, errno ? errno : ENOTDIR));
    const Descriptor cachesHeld(::open(caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cachesHeld.valid()) return std::unexpected(fileFailure(caches, errno));
    auto folder = PathGuard::openFolderIn(cachesHeld.get(), belowCaches(product), cache, 0700);
    if (!folder) return std::unexpected(fileFailure(cache, folder.error().code));
    return std::move(*folder);
}

// The SHA-256 digest of the file open at `descriptor` as lower-case hexadecimal digits.
std::expected<std::string, int> hexDigestOf(int descriptor) {
    std::vector<uint8_t> buffer;
    const auto digest = SHA256::ofFile(descriptor, buffer);
    if (!digest) return std::unexpected(digest.error());
    std::string text;
    for (const auto& byte : RemoteRun::hexDigest(*digest)) text += byte;
    return text;
}

}  // namespace

std::string cacheFolder(const Product& product, std::string_view homeFolder) {
    return std::string(homeFolder) + "/Library/Caches/" + belowCaches(product);
}

std::expected<std::string, Failure> sha256OfFile(const std::string& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return std::unexpected(fileFailure(path, errno));
    const auto digest = hexDigestOf(file.get());
    if (!digest) return std::unexpected(fileFailure(path, digest.error()));
    return *digest;
}

int32_t runTool(const std::string& path, const std::vector<std::string>& arguments) {
    const Bounded::Result result = Bounded::run(path, arguments, toolDeadline);
    return result.timedOut ? -1 : result.status;
}

std::string requirement(const Product& product) {
    return "identifier \"" + product.bundleID + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
           std::string(signingTeam) + "\"";
}

bool isWritable(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::expected<std::string, Failure> prepare(const Release& release, const Product& product,
                                            const std::function<void(Step)>& step, Fetcher& fetcher,
                                            CodeSigning& signing, std::string_view homeFolder) {
    const std::string cache = cacheFolder(product, homeFolder);
    const std::string staging = cache + "/new";
    const std::string staged = staging + "/" + product.name + ".app";
    {
        const std::lock_guard hold(stagedLock);
        stagedBundles().erase(staged);  // an earlier prepare's bundle goes with the cache folder
    }
    // Held from here on: everything in the cache is made, filled, read and removed through it,
    // so that nothing put into the cache meanwhile can lead an act elsewhere.
    const auto cacheHeld = openCache(product, homeFolder);
    if (!cacheHeld) return std::unexpected(cacheHeld.error());
    const int cacheFD = cacheHeld->get();
    // Nothing of an earlier prepare may mix with this one: what is really in the folder goes,
    // without following a link or entering a mount in it.
    (void)PathGuard::removeContentsIn(cacheFD, cache);

    if (step) step(Step::downloading);
    if (!URLParts::of(release.url)) return std::unexpected(Failure{"bad url"});
    const auto downloaded = download(release.url, cacheFD, cache, fetcher);
    if (!downloaded) return std::unexpected(downloaded.error());
    const std::string image = cache + "/update.dmg";
    if (::renameat(cacheFD, downloaded->c_str(), cacheFD, "update.dmg") != 0) {
        const int error = errno;
        ::unlinkat(cacheFD, downloaded->c_str(), 0);
        return std::unexpected(fileFailure(image, error));
    }

    if (step) step(Step::verifying);
    const Descriptor imageFile(::openat(cacheFD, "update.dmg", O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!imageFile.valid()) return std::unexpected(fileFailure(image, errno));
    const auto digest = hexDigestOf(imageFile.get());
    if (!digest) return std::unexpected(fileFailure(image, digest.error()));
    if (*digest != release.sha256) return std::unexpected(Failure{"SHA-256 does not match version.json"});

    const std::string mount = cache + "/mount";
    if (const auto made = PathGuard::openFolderIn(cacheFD, "mount", mount, 0700); !made)
        return std::unexpected(fileFailure(mount, made.error().code));
    if (runTool(hdiutil(), {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, image}) != 0)
        return std::unexpected(Failure{"the DMG did not open"});
    const Attached attached(mount);

    // A fresh folder of the user's alone: whatever took its place during the download (a link
    // to a folder outside the cache) is refused, never written through.
    const auto stagingFolder = freshFolder(cacheFD, "new");
    if (!stagingFolder) return std::unexpected(fileFailure(staging, stagingFolder.error()));
    std::optional<std::string> source;
    std::error_code error;
    for (const std::string& file : product.appFiles())
        if (fs::exists(mount + "/" + file, error)) {
            source = file;
            break;
        }
    const Descriptor mountFolder(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto copied = source && mountFolder.valid()
                            ? copyBundle(mountFolder.get(), *source, stagingFolder->get(), product.name + ".app")
                            : std::nullopt;
    if (!copied) return std::unexpected(Failure{"no " + product.name + ".app in the DMG"});

    if (auto verified = verify(staged, release, product, signing); !verified)
        return std::unexpected(verified.error());
    {
        const std::lock_guard hold(stagedLock);
        stagedBundles()[staged] = *copied;
    }
    ::unlinkat(cacheFD, "update.dmg", 0);
    if (step) step(Step::ready);
    return staged;
}

std::expected<void, Failure> verify(const std::string& bundle, const Release& release, const Product& product,
                                    CodeSigning& signing) {
    const auto info = PropertyList::dictionary(bundle + "/Contents/Info.plist");
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = info->find(key);
        return found != info->end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* identifier = info ? text("CFBundleIdentifier") : nullptr;
    if (!identifier || *identifier != product.bundleID) return std::unexpected(Failure{"not " + product.name});
    const std::string* version = text("CFBundleShortVersionString");
    if (!version || *version != release.version)
        return std::unexpected(Failure{"version is not " + release.version});
    if (!signing.satisfies(bundle, requirement(product)))
        return std::unexpected(Failure{"the signature is not " + product.name + "'s"});
    if (runTool(ToolPaths::path("/usr/sbin/spctl"), {"--assess", "--type", "execute", bundle}) != 0)
        return std::unexpected(Failure{"not notarized by Apple"});
    return {};
}

std::string swapScript(bool relaunch) {
    return relaunch ? std::string(swapText) : replacingOccurrences(swapText, "open \"$1\"", "true");
}

std::expected<void, Failure> swap(const std::string& installed, const std::string& staged, int32_t pid,
                                  bool relaunch, const Product& product, const WritableTest& writable,
                                  std::string_view homeFolder) {
    const std::string folder = parentPath(installed);
    if (!writable(folder)) return std::unexpected(Failure{folder + " is not writable"});
    // The staged bundle is checked again right before the script starts: exactly the folder
    // that was copied and verified, with exactly the tree it had then.
    std::optional<Staged> verified;
    {
        const std::lock_guard hold(stagedLock);
        if (const auto found = stagedBundles().find(staged); found != stagedBundles().end()) verified = found->second;
    }
    if (!verified) return std::unexpected(Failure{"the staged bundle was not verified"});
    const auto now = stagedNow(staged);
    if (!now) return std::unexpected(fileFailure(staged, now.error()));
    if (*now != *verified) return std::unexpected(Failure{"the staged bundle changed after it was verified"});
    const auto started = Detached::start(
        "/bin/sh", {"-c", swapScript(relaunch), "swap", installed, staged, std::to_string(pid),
                    cacheFolder(product, homeFolder) + "/old.app", verified->identity()});
    if (!started) return std::unexpected(Failure{started.error()});
    return {};
}

}  // namespace norvo::SelfUpdate
