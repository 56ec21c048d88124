#include "NorvoCore/Cleanup/UninstallRemoval.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Cleanup/PathGuard.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace norvo::Uninstall {
namespace {

// The file manager's codes for a refused write and a refused read.
constexpr int64_t noWritePermission = 513;
constexpr int64_t noReadPermission = 257;

// Only a missing entry counts as gone: an item that cannot be looked at now may be reachable
// after the owner grants more access, which is what the saved failures wait for.
bool stillThere(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

Failure::Kind Failure::classify(const PlatformError& error, const std::string& path) {
    int64_t posix = 0;
    if (error.domain == PlatformError::posixDomain) posix = error.code;
    else if (error.underlyingPOSIXCode) posix = *error.underlyingPOSIXCode;
    const bool access = error.code == noWritePermission || error.code == noReadPermission || posix == EACCES ||
                        posix == EPERM;
    if (!access) return Kind::other;
    const bool contained = path.find("/Library/Containers/") != std::string::npos ||
                           path.find("/Library/Group Containers/") != std::string::npos;
    return contained ? Kind::protected_ : Kind::permission;
}

std::string finderDeleteScript(const std::string& path) {
    const std::string escaped = replacingOccurrences(replacingOccurrences(path, "\\", "\\\\"), "\"", "\\\"");
    return "tell application \"Finder\" to delete (POSIX file \"" + escaped + "\" as alias)";
}

std::expected<void, PlatformError> moveToTrash(const std::string& path) {
    return moveToTrash(path, Trash::shared(), ScriptRunner::shared());
}

std::expected<void, PlatformError> moveToTrash(const std::string& path, Trash& trash, ScriptRunner& scripts) {
    const auto moved = trash.move(path);
    if (moved) return {};
    if (!path.ends_with(".app")) return std::unexpected(moved.error());
    const auto script = scripts.run(finderDeleteScript(path));
    switch (script.outcome) {
        case ScriptRunner::Outcome::ran:
            return {};
        case ScriptRunner::Outcome::notMade:
            // Nothing was asked of anyone, so the bundle is still there: the Trash's error
            // stands, unchanged, for the failure's kind to be read from it.
            return std::unexpected(moved.error());
        case ScriptRunner::Outcome::failed:
            break;
    }
    return std::unexpected(PlatformError{"KestuNorvo", 1, std::nullopt, script.message.value_or(moved.error().description)});
}

std::expected<bool, PlatformError> deleteNow(const std::string& path) {
    return deleteNow(path, Trash::shared(), ScriptRunner::shared());
}

std::expected<bool, PlatformError> deleteNow(const std::string& path, Trash& trash, ScriptRunner& scripts) {
    const auto moved = trash.move(path);
    if (!moved) {
        const auto again = moveToTrash(path, trash, scripts);
        if (!again) return std::unexpected(again.error());
        return false;
    }
    if (moved->item.empty()) return false;
    // Removed from where the Trash put it, and nowhere else.
    const std::vector<std::string> roots{moved->folder};
    if (!PathGuard::remove(moved->item, roots)) return false;
    (void)PathGuard::remove(moved->info, roots);
    return true;
}

void saveFailures(const std::vector<Failure>& failures) { saveFailures(failures, NorvoStore::root()); }

void saveFailures(const std::vector<Failure>& failures, const std::filesystem::path& store) {
    std::vector<Failure> kept;
    std::ranges::copy_if(failures, std::back_inserter(kept), [](const Failure& failure) {
        return failure.kind != Failure::Kind::gone && failure.kind != Failure::Kind::refused;
    });
    const auto file = store / failuresFileName;
    if (kept.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    NorvoStore::writeJSON(kept, file);
}

std::vector<Failure> savedFailures() { return savedFailures(NorvoStore::root()); }

std::vector<Failure> savedFailures(const std::filesystem::path& store) {
    auto failures = NorvoStore::readJSON<std::vector<Failure>>(store / failuresFileName).value_or(std::vector<Failure>{});
    std::erase_if(failures, [](const Failure& failure) { return !stillThere(failure.path); });
    return failures;
}

bool canAccess(const Failure& failure) {
    if (failure.kind != Failure::Kind::protected_) return true;
    const auto names = listFolder(failure.path);
    if (!names) return false;
    if (std::ranges::find(*names, "Data") == names->end()) return true;
    return listFolder(failure.path + "/Data").has_value();
}

}  // namespace norvo::Uninstall
