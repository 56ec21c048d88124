/*
 * Reads and rewrites the JSON list of moved folders. The file and its lock both follow the
 * environment override first and the store folder second, so they stay paired. Reading takes no
 * lock, while both ways of writing end in changeRecords, which settles the paths before handing
 * the change to updateLocked.
 */
#include "NorvoCore/Cleanup/RelocationRecords.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"

#include <cstdlib>

namespace norvo::Relocation {
namespace fs = std::filesystem;

std::optional<std::string> recordsFileOverride() {
    if (const char* value = std::getenv("KESTU_RELOCATIONS_FILE")) return std::string(value);
    return std::nullopt;
}

fs::path recordsURL(const fs::path& store) {
    if (const auto path = recordsFileOverride()) return fs::path(*path);
    return store / "relocations.json";
}

std::optional<fs::path> recordsLockURL(const fs::path& store) {
    if (const auto path = recordsFileOverride()) {
        if (path->empty()) return std::nullopt;
        // The suffix goes after the whole path, so "/a/r.json" is locked through "/a/r.json.lock".
        return fs::path(*path + ".lock");
    }
    return store / "relocations.lock";
}

const Coder& recordsCoder() {
    static const Coder coder{.dates = DateForm::iso8601, .text = {.escapeSlash = true, .pretty = true}};
    return coder;
}

std::vector<Record> records(const fs::path& store) {
    const auto bytes = readFileItself(recordsURL(store));
    if (!bytes) return {};
    // A failed decode looks like an empty list here, so an empty result does not prove that
    // nothing was moved.
    return recordsCoder().decode<std::vector<Record>>(*bytes).value_or(std::vector<Record>{});
}

bool saveRecords(const std::vector<Record>& list, const fs::path& store, const Clock& clock) {
    // The stored list is dropped unseen; to keep records added by other processes, edit through
    // changeRecords instead.
    return changeRecords([&](std::vector<Record>& stored) { stored = list; }, store, clock);
}

bool changeRecords(const std::function<void(std::vector<Record>&)>& body, const fs::path& store,
                   const Clock& clock) {
    // The store folder is made even when the records live elsewhere; the override's own
    // folder never is: a file named in a missing folder is simply not written.
    makeFolders(store);
    const auto lockFile = recordsLockURL(store);
    if (!lockFile) return false;
    const fs::path file = recordsURL(store);
    // A bare name such as "r.json" has no parent path and means the current folder.
    const std::string folder = file.parent_path().empty() ? "." : file.parent_path().string();
    if (recordsFileOverride() && !isFolder(folder)) return false;
    return updateLocked<std::vector<Record>>(LockedFile{.file = file, .lockFile = *lockFile}, recordsCoder(),
                                             recordsCoder(), body, clock);
}

}  // namespace norvo::Relocation
