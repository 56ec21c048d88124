// A folder of the store, held open: reached from its root one component at a time through
// descriptors, never following a link or crossing a mount, and its files listed, read,
// replaced, removed and set aside by name in it. Other processes of the user can write the
// store; what they put there cannot lead a read or a write elsewhere: a link in a folder's
// place is refused, and one in a file's place is neither read nor written through.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class StoreFolder final {
public:
    // The folder `below` (components separated by "/", none empty, "." or ".."; empty for the
    // root itself) under `root`, which is opened as given: the store folder, or a folder its
    // owner names, such as a power history's. With `make`, the root (with its parents) and
    // every missing folder on the way are made, mode 0700. The errno value when it cannot be
    // reached: ELOOP or ENOTDIR for a link on the way, EXDEV for a mount point.
    static std::expected<StoreFolder, int> open(const std::filesystem::path& root, std::string_view below = {},
                                                bool make = false);

    // Where it was opened, for texts and for tools that take paths.
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return folder_.get(); }

    // The names in it, "." and ".." left out. The operations on one entry take its name only
    // as one component: a name holding "/" or a NUL, or empty, "." or "..", is refused with
    // EINVAL (errno for those that answer true or false).
    std::expected<std::vector<FolderEntry>, int> entries() const { return folderEntries(folder_.get()); }
    // A regular file in it, read whole (`readFileIn`).
    std::expected<std::string, int> read(const std::string& name) const { return readFileIn(folder_.get(), name); }
    // The same into `content`, using the room it has (`readFileIn`): for reading file after file.
    std::expected<void, int> read(const std::string& name, std::string& content) const {
        return readFileIn(folder_.get(), name, content);
    }
    // Replaces the file atomically (`writeFileAtomicallyIn`); true when written.
    bool replace(const std::string& name, std::string_view bytes, unsigned mode = 0644) const {
        return writeFileAtomicallyIn(folder_.get(), name, bytes, mode);
    }
    // Removes the entry (a link itself, never what it points to); not a folder.
    bool remove(const std::string& name) const;
    // Moves the file aside as "<name>.<reason>-<seconds>" (`setAsideIn`).
    bool setAside(const std::string& name, Date now, std::string_view reason = "damaged") const {
        return setAsideIn(folder_.get(), name, now, reason);
    }

private:
    StoreFolder(Descriptor folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}

    Descriptor folder_;
    std::filesystem::path path_;
};

}  // namespace norvo
