// Folder trees deeper than a path can name (PATH_MAX), made and removed through descriptors one
// level at a time, as std::filesystem cannot: it goes by path, or keeps a descriptor open for
// every level.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace norvo::testing {

// Makes `levels` folders named `name`, each inside the one before, the first inside `top`
// (which must exist). `each(fd, level)` is called with a descriptor of each new folder (level 1
// is the first), so the caller can put entries in it; false from it stops the making.
bool makeChain(const std::filesystem::path& top, int levels,
               const std::function<bool(int fd, int level)>& each = {}, const std::string& name = "d");

// A file of `bytes` allocated bytes (posix_fallocate) named `name` in the folder `fd`.
bool allocateAt(int fd, const std::string& name, long bytes);

// Removes the folder at `path` with everything in it, however deep, holding two descriptors:
// each folder's subfolders are moved up beside it before it is emptied and removed.
bool removeTree(const std::filesystem::path& path);

// A temporary folder for trees of any depth and thousands of folders: in memory (/dev/shm)
// where the machine has it, so that making and removing them does not wait on a busy disk,
// else in the temporary folder. Removed with `removeTree`.
class DeepTempFolder {
public:
    DeepTempFolder();
    ~DeepTempFolder();
    DeepTempFolder(const DeepTempFolder&) = delete;
    DeepTempFolder& operator=(const DeepTempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace norvo::testing
