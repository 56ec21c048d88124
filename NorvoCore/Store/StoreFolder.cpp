/*
 * Opens a store folder in two steps, the root by its path and then the folder below it through the
 * root's descriptor, and removes entries relative to the descriptor held. Failures of open come
 * back as errno values, those of remove through errno itself.
 */
#include "NorvoCore/Store/StoreFolder.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/PathGuard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace norvo {

std::expected<StoreFolder, int> StoreFolder::open(const std::filesystem::path& given, std::string_view below,
                                                  bool make) {
    const std::filesystem::path root = given.empty() ? std::filesystem::path(".") : given;
    errno = 0;
    // errno was cleared first, so a failure that sets none is still reported, as ENOTDIR rather
    // than 0.
    if (make && !makeFolders(root)) return std::unexpected(errno ? errno : ENOTDIR);
    Descriptor opened(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return std::unexpected(errno);
    if (below.empty()) return StoreFolder(std::move(opened), root);
    const auto path = root / below;
    auto folder = PathGuard::openFolderIn(opened.get(), below, path.string(),
                                          make ? std::optional<mode_t>(0700) : std::nullopt);
    if (!folder) return std::unexpected(folder.error().code);
    return StoreFolder(std::move(*folder), path);
}

bool StoreFolder::remove(const std::string& name) const {
    // unlinkat would follow a "/" in the name out of this folder, and c_str() would end at a NUL
    // and name another file.
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(folder_.get(), name.c_str(), 0) == 0;
}

}  // namespace norvo
