// lsof stands where the system has it ("/usr/sbin", or "/usr/bin" on Debian). The copier is
// ditto where a file of that name is in place (stand-ins in tests), else "cp -a -T", which
// copies links as links, keeps modes and times and never nests the copy inside an existing
// folder. The copy is waited for as long as it takes and always reaped; the listing gets a
// minute, and a listing that did not run answers no one's name but a refusal.
#include "NorvoCore/Cleanup/RelocationMechanics.hpp"

#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <ctime>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <set>
#include <span>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace norvo::Relocation {
namespace {

constexpr double usersDeadline = 60;

bool hasType(const std::string& path, mode_t type) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return (info.st_mode & S_IFMT) == type;
}

std::string lsofPath() {
    const auto sbin = ToolPaths::path("/usr/sbin/lsof");
    if (::access(sbin.c_str(), X_OK) == 0) return sbin;
    return ToolPaths::path("/usr/bin/lsof");
}

// The value of a shell-style assignment as machine-info writes it: bare, or in single or
// double quotes (with backslash escapes inside double quotes).
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        value = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

bool startsWithPrefix(std::string_view name) {
    return std::any_of(folderPrefixes.begin(), folderPrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Walks the folder open at `folder` through descriptors, so that no link is ever followed
// below the top.
bool walk(int folder, const std::string& prefix, std::map<std::string, std::string>& entries) {
    const auto listed = folderEntries(folder);
    if (!listed) return false;
    for (const auto& [name, type] : *listed) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        switch (info.st_mode & S_IFMT) {
            case S_IFDIR: {
                entries[relative] = "d";
                const Descriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner.valid() || !walk(inner.get(), relative, entries)) return false;
                break;
            }
            case S_IFLNK: {
                std::array<char, PATH_MAX> target{};
                const auto length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
                entries[relative] = "l" + std::string(target.data(), length < 0 ? 0 : static_cast<std::size_t>(length));
                break;
            }
            default: entries[relative] = "f" + std::to_string(info.st_size);
        }
    }
    return true;
}

// The birth time of a statx record in nanoseconds since 1970; 0 where it is not kept.
int64_t bornOf(const struct statx& info) {
    if (!(info.stx_mask & STATX_BTIME)) return 0;
    return saturatingAdd(saturatingMultiply(info.stx_btime.tv_sec, 1'000'000'000), int64_t(info.stx_btime.tv_nsec));
}

}  // namespace

bool isRealFolder(const std::string& path) { return hasType(path, S_IFDIR); }

bool isLink(const std::string& path) { return hasType(path, S_IFLNK); }

std::optional<StandIn> folderIdentity(const std::string& path) { return folderIdentity(AT_FDCWD, path); }

std::optional<StandIn> folderIdentity(int folder, const std::string& name) {
    struct statx info {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(folder, name.c_str(), flags, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_TYPE) || !S_ISDIR(info.stx_mode))
        return std::nullopt;
    StandIn identity{.inode = info.stx_ino, .born = bornOf(info), .handle = std::nullopt};
    // Read after the status, of the same entry: a folder swapped in between is told apart by
    // its inode, which the caller compares too.
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    // A link is not followed here by default.
    if (::name_to_handle_at(folder, name.c_str(), handle, &mount, name.empty() ? AT_EMPTY_PATH : 0) == 0 &&
        handle->handle_bytes <= MAX_HANDLE_SZ) {
        constexpr char digits[] = "0123456789abcdef";
        std::string text = std::to_string(handle->handle_type) + ":";
        for (const unsigned char byte :
             std::span(buffer + offsetof(struct file_handle, f_handle), handle->handle_bytes)) {
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
        identity.handle = std::move(text);
    }
    return identity;
}

int64_t fileClockTick() {
    struct timespec resolution {};
    // Files are stamped from the coarse clock; 10 ms (the slowest usual tick) where it cannot
    // be read.
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return 10'000'000;
    return saturatingAdd(saturatingMultiply(int64_t(resolution.tv_sec), 1'000'000'000), int64_t(resolution.tv_nsec));
}

bool isStandIn(const Record& record, const std::optional<StandIn>& found) {
    if (!record.standIn || !found) return false;
    const StandIn& made = *record.standIn;
    if (made.handle) return *found == made;
    // Recorded before handles were kept: a folder born no later than the move was recorded
    // cannot be the upkeep's, nor can one whose birth time is not known.
    const int64_t recorded = saturatingMultiply(truncateToInt64(record.date.secondsSince1970), 1'000'000'000);
    return found->inode == made.inode && found->born == made.born &&
           made.born > saturatingAdd(recorded, fileClockTick());
}

bool isOwnStandIn(const Record& record) {
    return record.fallback && isStandIn(record, folderIdentity(record.source));
}

std::expected<std::vector<std::string>, Failure> users(std::string_view of) {
    const auto result = Bounded::run(lsofPath(), {"-nP", "-w", "-Fcn", "-u", std::to_string(::getuid())},
                                     usersDeadline);
    // An empty answer from a listing that did not run would let a folder in use be moved.
    const auto cannotTell = [&](const std::string& reason) {
        return std::unexpected(
            Failure::refused("cannot tell which programs use " + std::string(of) + ": " + reason));
    };
    if (result.pid == 0) return cannotTell("lsof could not start (" + result.startFailure + ")");
    if (result.timedOut) return cannotTell("lsof gave no answer within a minute");
    const std::string text = decodingUTF8(std::string_view(reinterpret_cast<const char*>(result.output.data()),
                                                           result.output.size()));
    std::set<std::string> names;
    std::string current;
    for (const auto line : splitDroppingEmpty(text, '\n')) {
        if (line.front() == 'c') {
            current = std::string(line.substr(1));
        } else if (line.front() == 'n') {
            const auto path = line.substr(1);
            if (path == of || (path.size() > of.size() && path.starts_with(of) && path[of.size()] == '/'))
                names.insert(current);
        }
    }
    for (const auto ignored : ignoredUsers) names.erase(std::string(ignored));
    return std::vector<std::string>(names.begin(), names.end());
}

std::string computerName(const std::filesystem::path& machineInfo) {
    if (const auto text = readFile(machineInfo)) {
        for (auto line : splitDroppingEmpty(*text, '\n')) {
            constexpr std::string_view key = "PRETTY_HOSTNAME=";
            if (!line.starts_with(key)) continue;
            line.remove_prefix(key.size());
            if (auto name = unquoted(line); !name.empty()) return name;
        }
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) return name;
    return {};
}

std::string plainComputerName(std::string_view computer) {
    return isPlainName(computer) ? std::string(computer) : "Mac";
}

std::string destination(std::string_view source, std::string_view volume, std::string_view home,
                        std::string_view computer) {
    // The name becomes one folder of the path; anything else would lead the copy elsewhere.
    const std::string name = plainComputerName(computer);
    std::string kept;
    if (source.size() > home.size() && source.starts_with(home) && source[home.size()] == '/')
        kept = std::string(source.substr(home.size() + 1));
    else
        kept = lastComponent(source);
    const std::string first =
        std::string(volume) + "/" + std::string(folderPrefixes[0]) + name + "/" + kept;
    // Any entry takes the name, a dangling link too: a copy must never be written through one.
    std::string candidate = first;
    for (int64_t counter = 2; entryExists(candidate); ++counter) candidate = first + " " + std::to_string(counter);
    return candidate;
}

std::expected<void, Failure> copyTree(const std::string& from, const std::string& to) {
    return copyTree(TreeAt{.folder = -1, .path = from}, TreeAt{.folder = -1, .path = to});
}

std::expected<void, Failure> copyTree(const TreeAt& from, const TreeAt& to) {
    // A folder held open reaches the copier as its own descriptor, 3 and up in handing order.
    std::vector<int> handed;
    const auto argument = [&](const TreeAt& at) {
        if (at.folder < 0) return at.path;
        handed.push_back(at.folder);
        return "/proc/self/fd/" + std::to_string(2 + handed.size()) + "/" + at.path;
    };
    const auto there = [&] {
        struct stat info {};
        return to.folder < 0 ? entryExists(to.path) : ::fstatat(to.folder, to.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const std::string source = argument(from);
    const std::string target = argument(to);
    const bool existed = there();
    const auto ditto = ToolPaths::path("/usr/bin/ditto");
    struct stat info {};
    const bool haveDitto = ::stat(ditto.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    constexpr double noDeadline = std::numeric_limits<double>::infinity();
    const auto result = haveDitto ? Bounded::run(ditto, {source, target}, noDeadline, handed)
                                  : Bounded::run("/bin/cp", {"-a", "-T", "--", source, target}, noDeadline, handed);
    if (result.pid == 0)
        return std::unexpected(Failure::copyFailed(
            result.startFailure.empty() ? "ditto " + std::to_string(result.status) : result.startFailure));
    if (result.status == 0) return {};
    // Only what this call made goes: a folder that was there before is not ours to delete.
    if (!existed) {
        if (to.folder < 0) (void)PathGuard::remove(to.path, {parentPath(to.path)});
        else if (isPlainName(to.path)) (void)PathGuard::removeIn(to.folder, to.path, target);
    }
    const std::string errors =
        decodingUTF8(std::string_view(reinterpret_cast<const char*>(result.errors.data()), result.errors.size()));
    const auto lines = splitDroppingEmpty(errors, '\n');
    return std::unexpected(
        Failure::copyFailed(lines.empty() ? "ditto " + std::to_string(result.status) : std::string(lines.front())));
}

std::string descriptorPath(int folder) { return "/proc/self/fd/" + std::to_string(folder); }

std::expected<PrivateFolder, Failure> PrivateFolder::make(int parent, const std::string& base) {
    for (int number = 1; number < 1000; ++number) {
        const std::string name = base + ".norvo-copy" + (number == 1 ? "" : " " + std::to_string(number));
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(Failure::copyFailed(std::strerror(errno)));
        }
        errno = 0;
        Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat made {};
        struct stat reached {};
        // The copy is checked through the descriptor's path: where that does not lead to the
        // folder (no /proc), nothing can be copied safely.
        if (!folder.valid() || ::fstat(folder.get(), &made) != 0 || made.st_uid != ::geteuid() ||
            ::stat(descriptorPath(folder.get()).c_str(), &reached) != 0 || reached.st_ino != made.st_ino ||
            reached.st_dev != made.st_dev) {
            const int code = errno ? errno : EPERM;
            if (folder.valid()) (void)PathGuard::removeIn(parent, name, name);
            return std::unexpected(Failure::copyFailed("cannot reach a private folder for the copy: " +
                                                       std::string(std::strerror(code))));
        }
        return PrivateFolder(parent, name, std::move(folder));
    }
    return std::unexpected(Failure::copyFailed(std::strerror(EEXIST)));
}

PrivateFolder::~PrivateFolder() {
    if (!folder_.valid()) return;
    folder_ = Descriptor();
    (void)PathGuard::removeIn(parent_, name_, name_);
}

int PrivateFolder::moveOut(const std::string& name, const std::string& target) const {
    if (::renameat2(folder_.get(), name.c_str(), parent_, target.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return 0;
}

std::optional<EntryIdentity> entryIdentity(int folder, const std::string& name) {
    struct statx info {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_TYPE))
        return std::nullopt;
    return EntryIdentity{.device = makedev(info.stx_dev_major, info.stx_dev_minor),
                         .inode = info.stx_ino,
                         .kind = static_cast<mode_t>(info.stx_mode & S_IFMT),
                         .born = bornOf(info)};
}

Replaced replaceEntry(int folder, const std::string& name, const std::string& replacement,
                      const std::function<bool(int folder, const std::string& name)>& expected) {
    const auto rename = [folder](const std::string& from, const std::string& to, unsigned flags) {
        return ::renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0;
    };
    // Nothing at the name: the replacement takes it, unless something took it first.
    const auto place = [&]() -> Replaced {
        if (rename(replacement, name, RENAME_NOREPLACE)) return {Replacement::placed, 0};
        if (errno == EEXIST) return {Replacement::kept, 0};
        return {Replacement::failed, errno};
    };
    if (rename(replacement, name, RENAME_EXCHANGE)) {
        if (expected(folder, replacement)) return {Replacement::replaced, 0};
        (void)rename(replacement, name, RENAME_EXCHANGE);
        return {Replacement::kept, 0};
    }
    if (errno == ENOENT) return place();
    if (errno != EINVAL) return {Replacement::failed, errno};

    // No exchange on this file system: what stands there is set aside under a free name.
    std::string aside;
    for (int number = 1;; ++number) {
        if (number == 1000) return {Replacement::failed, EEXIST};
        aside = name + ".norvo-aside" + (number == 1 ? "" : " " + std::to_string(number));
        if (rename(name, aside, RENAME_NOREPLACE)) break;
        if (errno == ENOENT) return place();
        if (errno != EEXIST) return {Replacement::failed, errno};
    }
    if (!expected(folder, aside)) {
        (void)rename(aside, name, RENAME_NOREPLACE);
        return {Replacement::kept, 0};
    }
    if (!rename(replacement, name, RENAME_NOREPLACE)) {
        const int code = errno;
        (void)rename(aside, name, RENAME_NOREPLACE);
        return code == EEXIST ? Replaced{Replacement::kept, 0} : Replaced{Replacement::failed, code};
    }
    (void)rename(aside, replacement, RENAME_NOREPLACE);
    return {Replacement::replaced, 0};
}

std::optional<std::string> compareTrees(const std::string& source, const std::string& copy) {
    const auto first = treeEntries(source);
    const auto second = treeEntries(copy);
    if (!first || !second) return "a folder could not be read";
    if (first->size() != second->size())
        return std::to_string(first->size()) + " entries against " + std::to_string(second->size());
    for (const auto& [path, signature] : *first) {
        const auto found = second->find(path);
        if (found == second->end() || found->second != signature) return path;
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> treeEntries(const std::string& folder) {
    const Descriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) return std::nullopt;
    std::map<std::string, std::string> entries;
    if (!walk(top.get(), "", entries)) return std::nullopt;
    return entries;
}

void removeEmptyParents(int anchor, std::string_view below) {
    const auto names = splitDroppingEmpty(below, '/');
    if (names.size() < 2) return;  // the copy lay directly in the anchor, which always stays
    const std::vector<std::string> parts(names.begin(), names.end() - 1);
    // Every folder is reached from the anchor, or none is removed: a folder swapped for a link
    // or mounted over is never entered, so nothing off the disk can be chosen for removal.
    std::vector<Descriptor> folders;
    for (const auto& part : parts) {
        auto next = PathGuard::openFolderIn(folders.empty() ? anchor : folders.back().get(), part, part);
        if (!next) return;
        folders.push_back(std::move(*next));
    }
    for (std::size_t level = parts.size(); level-- > 0;) {
        if (std::none_of(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(level) + 1, startsWithPrefix))
            return;
        const auto entries = folderEntries(folders[level].get());
        if (!entries) return;
        if (std::any_of(entries->begin(), entries->end(),
                        [](const FolderEntry& entry) { return entry.name != ".DS_Store"; }))
            return;
        if (!entries->empty()) ::unlinkat(folders[level].get(), ".DS_Store", 0);
        folders[level] = Descriptor();
        // By name in the folder walked to: whatever stands there now, only an empty folder goes.
        ::unlinkat(level == 0 ? anchor : folders[level - 1].get(), parts[level].c_str(), AT_REMOVEDIR);
        if (startsWithPrefix(parts[level])) return;
    }
}

void removeEmptyParents(std::string_view path) {
    const auto names = splitDroppingEmpty(path, '/');
    const auto first = std::find_if(names.begin(), names.end(), startsWithPrefix);
    if (first == names.end()) return;
    std::string disk = path.starts_with('/') ? "/" : "";
    for (auto name = names.begin(); name != first; ++name) disk += std::string(*name) + "/";
    if (disk.empty()) disk = ".";
    const Descriptor anchor(::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!anchor.valid()) return;
    std::string below;
    for (auto name = first; name != names.end(); ++name) below += (below.empty() ? "" : "/") + std::string(*name);
    removeEmptyParents(anchor.get(), below);
}

BlockDevices::Backing isDiskImage(const std::string& volume, BlockDevices& devices) {
    return devices.backing(volume);
}

}  // namespace norvo::Relocation
