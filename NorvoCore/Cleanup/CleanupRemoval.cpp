// The system items that their paths alone cannot remove: Homebrew and the simulator service
// remove their own files, downloaded simulator images need the administrator, temporary
// files lie outside the home folder and old app copies mostly in "/Applications". Each has
// its own check; removals act through the path guard, so that a folder swapped for a link
// after the check cannot lead them elsewhere.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Cleanup/UninstallRemoval.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr std::string_view labelSeparator = " · ";
constexpr std::string_view notTemporary = ": refused (not in the temporary folder)";

// The path names itself (no link anywhere on its way) inside the user's real temporary
// folder, looked up afresh, and lies in an entry of the user's own, as `tempFiles` offers
// them: root owns nothing in a shared folder.
std::optional<std::string> temporaryRoot(const std::string& path) {
    const auto folder = Cleanup::temporaryFolder();
    if (!folder) return std::nullopt;
    const auto real = realPath(path);
    if (!real || *real != path || !real->starts_with(folder->path + "/")) return std::nullopt;
    const uid_t user = ::getuid();
    if (folder->shared && user == 0) return std::nullopt;
    const std::string entry = path.substr(0, path.find('/', folder->path.size() + 1));
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0 || status.st_uid != user) return std::nullopt;
    return folder->path;
}

std::vector<std::string> removeTemporaryFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> errors;
    for (const auto& path : paths) {
        const auto root = temporaryRoot(path);
        if (!root) {
            errors.push_back(path + std::string(notTemporary));
            continue;
        }
        // Others may write into an entry of the user's own: only what the user owns goes, and
        // another user's file stays where it is, with the folders above it.
        if (auto removed = PathGuard::remove(path, {*root}, ::getuid()); !removed)
            errors.push_back(path + ": " + removed.error().text);
    }
    return errors;
}

std::vector<std::string> trashOldApps(const std::vector<std::string>& paths, Trash& trash) {
    std::vector<std::string> errors;
    const std::string homeFolder = home();
    for (const auto& path : paths) {
        if (!path.ends_with(".app") || (!path.starts_with("/Applications/") && !Cleanup::isSafePath(path))) {
            errors.push_back(path + ": refused");
            continue;
        }
        if (auto moved = Uninstall::moveToTrash(path, {"/Applications", homeFolder}, trash, ScriptRunner::shared());
            !moved)
            errors.push_back(path + ": " + moved.error().description);
    }
    return errors;
}

std::vector<std::string> deleteRuntimes(const std::vector<std::string>& labels) {
    std::vector<std::string> errors;
    const std::string xcrun = SimulatorControl::system().executable();
    for (const auto& label : labels) {
        const auto separator = label.rfind(labelSeparator);
        const std::string id =
            separator == std::string::npos ? label : label.substr(separator + labelSeparator.size());
        if (auto failure = Cleanup::runTool(xcrun, {"simctl", "runtime", "delete", id})) errors.push_back(*failure);
    }
    return errors;
}

}  // namespace

std::optional<std::vector<std::string>> Cleanup::removeSystemItem(const Item& item, Trash& trash) {
    if (item.id == "homebrew-old") {
        const auto brew = brewPath();
        if (!brew) return std::vector<std::string>{"brew not found"};
        // Homebrew decides afresh what it removes; the listed paths were only for measuring.
        if (auto failure = runTool(*brew, {"cleanup", "--prune=all"}, nullptr, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}))
            return std::vector<std::string>{*failure};
        return std::vector<std::string>{};
    }
    if (item.id == "old-simulator-runtimes") return deleteRuntimes(item.paths);
    if (item.id == "simulator-images-installed" || item.id == "simulator-images-spare")
        return removeSimulatorImages(item.paths);
    if (item.id == "temp-files") return removeTemporaryFiles(item.paths);
    if (item.id == "old-app-versions") return trashOldApps(item.paths, trash);
    return std::nullopt;
}

}  // namespace norvo
