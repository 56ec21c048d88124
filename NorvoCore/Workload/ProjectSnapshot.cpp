#include "NorvoCore/Workload/ProjectSnapshot.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/SHA256.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Store/SecretPaths.hpp"
#include "NorvoCore/Workload/RemoteRun.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo::Snapshot {

namespace {

// Never sent, wherever they occur in a path.
constexpr std::array<std::string_view, 5> neverSentFolders{".git", ".build", "DerivedData", "node_modules", ".venv"};

constexpr uint16_t linkEntryMode = linkMode | 0755;

std::string hexText(const SHA256::Digest& digest) {
    std::string hex;
    for (const auto& byte : RemoteRun::hexDigest(digest)) hex += byte;
    return hex;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The path without its last component ("" for a single component).
std::string_view folderPart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool refusedByName(std::string_view path) {
    const auto parts = components(path);
    for (const auto part : parts)
        for (const auto folder : neverSentFolders)
            if (part == folder) return true;
    return !parts.empty() && parts.front() == "build";
}

// A link passes when its target, resolved as text against its own folder, stays at or
// under the root.
bool linkStaysInside(const std::string& root, const std::string& path, const LinkTarget& symlinkTarget) {
    const auto target = symlinkTarget ? symlinkTarget(path) : std::nullopt;
    if (!target) return true;
    std::string resolved = *target;
    if (!target->starts_with('/')) resolved = root + "/" + std::string(folderPart(path)) + "/" + *target;
    return isUnder(standardized(resolved), root);
}

std::string failure(std::string_view path, int error) {
    return std::string(path) + ": " + std::strerror(error);
}

// Where an open descriptor really is, all links resolved.
std::optional<std::string> realPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::expected<ManifestEntry, std::string> linkEntry(int folder, const std::string& name, const std::string& path) {
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length < 0) return std::unexpected(failure(path, errno));
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    return ManifestEntry{path, static_cast<int64_t>(target.size()), linkEntryMode, sha256Hex(target)};
}

// A pipe would stall the read until some writer came, and a device or socket is nothing
// a project can send; a folder fails at its read.
bool unreadableKind(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

std::expected<ManifestEntry, std::string> fileEntry(int folder, const std::string& name, const std::string& path,
                                                    const struct stat& looked, std::vector<uint8_t>& buffer) {
    if (unreadableKind(looked.st_mode)) return std::unexpected(path + ": not a regular file");
    // Not following a link here: one that appeared since the look fails the file. Nor
    // blocking: what is opened may have been swapped for a pipe since the look.
    const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::unexpected(failure(path, errno));
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0) return std::unexpected(failure(path, errno));
    if (unreadableKind(attributes.st_mode)) return std::unexpected(path + ": not a regular file");
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto digest = SHA256::ofFile(file.get(), buffer);
    if (!digest) return std::unexpected(failure(path, digest.error()));
    const auto mode = static_cast<uint16_t>(attributes.st_mode & 07777);
    return ManifestEntry{path, static_cast<int64_t>(attributes.st_size), mode, hexText(*digest)};
}

}  // namespace

bool validRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

Selection select(std::string_view root, const std::vector<std::string>& listed, const LinkTarget& symlinkTarget) {
    Selection selection;
    if (listed.empty()) return selection;
    const std::string standardRoot = standardized(std::string(root));
    for (const auto& path : listed) {
        const bool refused = !validRelativePath(path) || refusedByName(path) || SecretPaths::isSecret(path) ||
                             !linkStaysInside(standardRoot, path, symlinkTarget);
        (refused ? selection.skipped : selection.files).push_back(path);
    }
    return selection;
}

std::expected<std::vector<ManifestEntry>, std::string> manifest(std::string_view root,
                                                                const std::vector<std::string>& files) {
    const std::string rootText(root);
    const Descriptor rootFolder(::open(rootText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFolder.get() < 0) return std::unexpected(failure(rootText, errno));
    const auto realRoot = realPath(rootFolder.get());
    if (!realRoot) return std::unexpected(failure(rootText, ENOENT));

    std::vector<uint8_t> buffer;
    std::vector<ManifestEntry> entries;
    entries.reserve(files.size());
    for (const auto& path : files) {
        if (!validRelativePath(path))
            return std::unexpected(path + " is not a relative path inside the project folder");
        // A folder on the way may be a link: the file's real folder must lie under the
        // real root, or a linked folder would send files from elsewhere on this Mac.
        const std::string folderText(folderPart(path));
        const std::string name = path.substr(folderText.empty() ? 0 : folderText.size() + 1);
        const Descriptor opened(folderText.empty() ? -1
                                                   : ::openat(rootFolder.get(), folderText.c_str(),
                                                              O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folderText.empty()) {
            if (opened.get() < 0) return std::unexpected(failure(path, errno));
            const auto realFolder = realPath(opened.get());
            if (!realFolder || !isUnder(*realFolder, *realRoot))
                return std::unexpected(path + " leads outside the project folder");
        }
        const int folder = folderText.empty() ? rootFolder.get() : opened.get();

        struct stat attributes {};
        if (::fstatat(folder, name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(failure(path, errno));
        auto entry = S_ISLNK(attributes.st_mode) ? linkEntry(folder, name, path)
                                                 : fileEntry(folder, name, path, attributes, buffer);
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::vector<std::string> need(const std::vector<ManifestEntry>& newManifest,
                              const std::vector<ManifestEntry>& oldManifest) {
    std::map<std::string_view, const ManifestEntry*> held;
    for (const auto& entry : oldManifest) held[entry.path] = &entry;  // a later duplicate counts
    std::vector<std::string> paths;
    for (const auto& entry : newManifest) {
        const auto found = held.find(entry.path);
        if (found == held.end() || found->second->size != entry.size || found->second->sha256 != entry.sha256)
            paths.push_back(entry.path);
    }
    return paths;
}

std::vector<std::string> removed(const std::vector<ManifestEntry>& newManifest,
                                 const std::vector<ManifestEntry>& oldManifest) {
    std::set<std::string_view> kept;
    for (const auto& entry : newManifest) kept.insert(entry.path);
    std::vector<std::string> paths;
    for (const auto& entry : oldManifest)
        if (!kept.contains(entry.path)) paths.push_back(entry.path);
    return paths;
}

std::optional<std::string> limitsExceeded(const std::vector<ManifestEntry>& entries) {
    if (entries.size() > static_cast<std::size_t>(maxFiles))
        return "the snapshot has " + std::to_string(entries.size()) + " files (limit 20000)";
    for (const auto& entry : entries)
        if (entry.size > maxBytes) return entry.path + " is over the snapshot limit (500 MB)";
    int64_t total = 0;
    for (const auto& entry : entries)
        if (__builtin_add_overflow(total, entry.size, &total) || total > maxBytes)
            return std::string("the snapshot is over 500 MB (the limit)");
    return std::nullopt;
}

bool isLink(const ManifestEntry& entry) { return (entry.mode & 0xF000) == linkMode; }

std::string sha256Hex(std::span<const uint8_t> bytes) { return hexText(SHA256::hash(bytes)); }

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace norvo::Snapshot
