#include "tests/support/DeepFolders.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace norvo::testing {
namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder `fd`, each with whether it is a folder (not followed when a link).
bool namesIn(int fd, std::vector<std::pair<std::string, bool>>& names) {
    names.clear();
    const int copy = ::dup(fd);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const bool folder = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        names.emplace_back(name, folder);
    }
    ::closedir(listing);
    return true;
}

}  // namespace

bool makeChain(const std::filesystem::path& top, int levels, const std::function<bool(int fd, int level)>& each,
               const std::string& name) {
    int fd = ::open(top.c_str(), folderFlags);
    for (int level = 1; fd >= 0 && level <= levels; ++level) {
        const int next = ::mkdirat(fd, name.c_str(), 0755) == 0 ? ::openat(fd, name.c_str(), folderFlags) : -1;
        ::close(fd);
        fd = next;
        if (fd >= 0 && each && !each(fd, level)) {
            ::close(fd);
            return false;
        }
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool allocateAt(int fd, const std::string& name, long bytes) {
    const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return false;
    const bool done = bytes == 0 || ::posix_fallocate(file, 0, bytes) == 0;
    ::close(file);
    return done;
}

bool removeTree(const std::filesystem::path& path) {
    // std::filesystem::remove_all opens each folder from its parent's descriptor and keeps the
    // descriptors of the folders above it open: it removes trees of any path length, but only
    // as deep as the open-file limit allows. Folders `cut` levels below a piece's top are moved
    // up to become pieces of their own first.
    constexpr std::size_t cut = 200;
    const int top = ::open(path.c_str(), folderFlags);
    if (top < 0) return errno == ENOENT;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, bool>> names;
    if (namesIn(top, names))
        for (const auto& [name, isFolder] : names)
            if (isFolder) pieces.push_back(name);
    long moved = 0;
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        // Depth first down to the cut, one descriptor and the names still to visit per level.
        struct Level {
            int fd;
            std::vector<std::string> folders;
        };
        std::vector<Level> levels;
        const int first = ::openat(top, pieces[piece].c_str(), folderFlags);
        if (first >= 0) levels.push_back({first, {}});
        bool listed = false;
        while (!levels.empty()) {
            Level& level = levels.back();
            if (!listed) {
                listed = true;
                if (namesIn(level.fd, names))
                    for (const auto& [name, isFolder] : names) {
                        if (!isFolder) continue;
                        if (levels.size() < cut) {
                            level.folders.push_back(name);
                        } else {
                            const std::string aside = ".removing-" + std::to_string(moved++);
                            if (::renameat(level.fd, name.c_str(), top, aside.c_str()) == 0) pieces.push_back(aside);
                        }
                    }
            }
            if (level.folders.empty()) {
                ::close(level.fd);
                levels.pop_back();
                continue;
            }
            const int below = ::openat(level.fd, level.folders.back().c_str(), folderFlags);
            level.folders.pop_back();
            if (below >= 0) {
                levels.push_back({below, {}});
                listed = false;
            }
        }
    }
    ::close(top);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
}

DeepTempFolder::DeepTempFolder() {
    for (const std::filesystem::path& base : {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()}) {
        std::string pattern = (base / "norvo-deep-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
            return;
        }
    }
    std::abort();
}

DeepTempFolder::~DeepTempFolder() { removeTree(path_); }

}  // namespace norvo::testing
