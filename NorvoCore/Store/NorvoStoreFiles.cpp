// Small shared files of the store: the lineage map and the user-folders flag.
#include "NorvoCore/Store/NorvoStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

bool anythingAt(const std::filesystem::path& file) {
    struct stat info {};
    // stat follows links, so a dangling link counts as nothing there, and so does a path that
    // cannot be reached, such as one below a folder without search permission.
    return ::stat(file.c_str(), &info) == 0;
}

}  // namespace

void NorvoStore::saveLineage(const std::map<std::string, int32_t>& map, const std::filesystem::path& store) {
    const auto file = store / "lineage.json";
    if (map.empty() && !anythingAt(file)) return;
    writeJSON(map, file);
}

bool NorvoStore::cleanupUserFolders(const std::filesystem::path& store) { return anythingAt(store / "cleanup-user-folders"); }

void NorvoStore::setCleanupUserFolders(bool on, const Clock& clock, const std::filesystem::path& store) {
    const auto file = store / "cleanup-user-folders";
    // cleanupUserFolders tests only that the file is there; the date inside does not affect its
    // answer.
    if (on) writeJSON(clock.now(), file);
    else removeFileItself(file);
}

}  // namespace norvo
