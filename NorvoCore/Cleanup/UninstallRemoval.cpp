#include "NorvoCore/Cleanup/UninstallRemoval.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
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

std::vector<std::string> removalRoots(const std::string& home) { return removalRoots(home, roots()); }

std::vector<std::string> removalRoots(const std::string& home, const std::vector<std::string>& appRoots) {
    std::vector<std::string> folders;
    for (const auto& root : appRoots) folders.push_back(standardized(expandTilde(root, home)));
    folders.push_back(standardized(home + "/Library"));
    return folders;
}

namespace {

// Why a guarded move to the Trash failed: the guard's refusal, or the Trash's error.
struct TrashRefusal {
    PlatformError error;
    bool byTrash = false;
};

// The item at `path` moved to the Trash from the folder the guard's walk opened.
std::expected<Trash::Placed, TrashRefusal> guardedMove(const std::string& path, const std::vector<std::string>& roots,
                                                       Trash& trash) {
    const auto parent = PathGuard::parentOf(path, roots);
    if (!parent) return std::unexpected(TrashRefusal{PlatformError::posix(parent.error().code), false});
    auto moved = trash.moveEntry(parent->folder.get(), parent->name, path);
    if (!moved) return std::unexpected(TrashRefusal{std::move(moved.error()), true});
    return std::move(*moved);
}

// The Finder's route for an app bundle the Trash refused; what the guard refused is never
// handed on by name.
std::expected<void, PlatformError> finderRoute(const std::string& path, const TrashRefusal& refused,
                                               ScriptRunner& scripts) {
    const PlatformError& refusal = refused.error;
    if (!refused.byTrash || !path.ends_with(".app")) return std::unexpected(refusal);
    const auto script = scripts.run(finderDeleteScript(path));
    switch (script.outcome) {
        case ScriptRunner::Outcome::ran:
            return {};
        case ScriptRunner::Outcome::notMade:
            // Nothing was asked of anyone, so the bundle is still there: the Trash's error
            // stands, unchanged, for the failure's kind to be read from it.
            return std::unexpected(refusal);
        case ScriptRunner::Outcome::failed:
            break;
    }
    return std::unexpected(PlatformError{"KestuNorvo", 1, std::nullopt, script.message.value_or(refusal.description)});
}

}  // namespace

std::expected<void, PlatformError> moveToTrash(const std::string& path) {
    return moveToTrash(path, Trash::shared(), ScriptRunner::shared());
}

std::expected<void, PlatformError> moveToTrash(const std::string& path, Trash& trash, ScriptRunner& scripts) {
    return moveToTrash(path, removalRoots(home()), trash, scripts);
}

std::expected<void, PlatformError> moveToTrash(const std::string& path, const std::vector<std::string>& roots,
                                               Trash& trash, ScriptRunner& scripts) {
    const auto moved = guardedMove(path, roots, trash);
    if (moved) return {};
    return finderRoute(path, moved.error(), scripts);
}

std::expected<bool, PlatformError> deleteNow(const std::string& path) {
    return deleteNow(path, Trash::shared(), ScriptRunner::shared());
}

std::expected<bool, PlatformError> deleteNow(const std::string& path, Trash& trash, ScriptRunner& scripts) {
    return deleteNow(path, removalRoots(home()), trash, scripts);
}

std::expected<bool, PlatformError> deleteNow(const std::string& path, const std::vector<std::string>& roots,
                                             Trash& trash, ScriptRunner& scripts) {
    const auto moved = guardedMove(path, roots, trash);
    if (!moved) {
        if (auto routed = finderRoute(path, moved.error(), scripts); !routed) return std::unexpected(routed.error());
        return false;
    }
    if (moved->item.empty() || !moved->files || !moved->infos) return false;
    // Removed from the trash folder the move opened, and nowhere else: the trash is not
    // looked up again by its name.
    const std::string name = lastComponent(moved->item);
    if (!PathGuard::removeIn(moved->files->get(), name, moved->item)) return false;
    (void)PathGuard::removeIn(moved->infos->get(), lastComponent(moved->info), moved->info);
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
