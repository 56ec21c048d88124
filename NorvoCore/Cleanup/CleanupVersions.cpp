// Software the owner has in more than one version: the version folders that self-updating
// tools keep side by side in their data folders, and older copies of an installed app. The
// newest stays, and so does anything a process of the owner runs from.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace norvo {
namespace {

const Pattern& versionFolderName() {
    static const Pattern pattern(Cleanup::versionFolderPattern);
    return pattern;
}

// The numbers of a version text; a text without one (or absent) reads as the empty version,
// older than any other.
std::vector<int64_t> versionOf(std::string_view text) {
    return Cleanup::versionNumbers(text).value_or(std::vector<int64_t>{});
}

// The first of the newest: a later one replaces it only when strictly newer.
template <class Entries, class Version>
std::size_t newestIndex(const Entries& entries, Version&& version) {
    std::size_t newest = 0;
    for (std::size_t index = 1; index < entries.size(); ++index)
        if (Cleanup::isNewerVersion(version(entries[index]), version(entries[newest]))) newest = index;
    return newest;
}

}  // namespace

const std::vector<std::string>& Cleanup::toolVersionRoots() {
    static const std::vector<std::string> roots{"~/Library/Application Support", "~/.local/share", "~/.cache"};
    return roots;
}

const std::set<std::string>& Cleanup::toolVersionSkipNames() {
    // Large containers, backups and dependency trees that hold no tool's versions.
    static const std::set<std::string> names{"Containers", "Group Containers", "MobileSync", "node_modules",
                                             "Google",     "Microsoft",        "AddressBook"};
    return names;
}

std::vector<std::string> Cleanup::oldToolVersions(const std::vector<std::string>& processPaths) {
    const std::string homeFolder = Uninstall::home();
    std::vector<std::string> result;
    for (const auto& root : toolVersionRoots()) {
        const std::string folder = expandTilde(root, homeFolder);
        if (isFolder(folder) && isSafePath(folder, homeFolder))
            findVersionFolders(folder, 0, result, processPaths, toolVersionSkipNames());
    }
    std::sort(result.begin(), result.end());
    return result;
}

void Cleanup::findVersionFolders(const std::string& folder, int depth, std::vector<std::string>& result,
                                 const std::vector<std::string>& processPaths,
                                 const std::set<std::string>& skipNames) {
    if (depth > deepestVersionDepth) return;
    const auto names = Uninstall::listFolder(folder);
    if (!names) return;

    std::vector<std::pair<std::string, std::vector<int64_t>>> versions;
    for (const auto& name : *names) {
        if (!versionFolderName().found(name)) continue;
        std::string child = folder + "/" + name;
        if (!isFolder(child) || !isSafePath(child)) continue;
        // A name the pattern takes but whose numbers do not read (digits of another script)
        // has no version to compare.
        if (auto version = versionNumbers(name); version && !version->empty())
            versions.emplace_back(std::move(child), std::move(*version));
    }

    if (versions.size() < versionFoldersNeeded) {
        for (const auto& name : *names) {
            if (name.starts_with('.') || skipNames.contains(name) || name.ends_with(".app")) continue;
            const std::string child = folder + "/" + name;
            if (isFolder(child) && isSafePath(child))
                findVersionFolders(child, depth + 1, result, processPaths, skipNames);
        }
        return;
    }

    // Equal numbers count as different versions here: only the first of them stays.
    const std::size_t newest = newestIndex(versions, [](const auto& entry) { return entry.second; });
    for (std::size_t index = 0; index < versions.size(); ++index)
        if (index != newest && !isInUse(versions[index].first, processPaths)) result.push_back(versions[index].first);
}

std::vector<std::string> Cleanup::oldAppVersions(bool userFolders, const std::vector<std::string>& processPaths) {
    std::vector<std::string> roots = Uninstall::roots();
    if (userFolders) roots.insert(roots.end(), {"~/Downloads", "~/Desktop"});
    const auto apps = Uninstall::installedApps(false, appListingTimeout, Uninstall::home(), roots);

    const auto version = [](const Uninstall::App& app) { return versionOf(app.version.value_or("")); };
    std::vector<std::string> offered;
    for (const auto& entry : appsByBundleID(apps)) {
        const auto& group = entry.second;
        if (group.size() < 2) continue;
        const Uninstall::App& newest = group[newestIndex(group, version)];
        const auto newestVersion = version(newest);
        for (const auto& app : group) {
            // Copies of the same version are kept together: neither is older.
            if (app.path == newest.path || app.running || version(app) == newestVersion) continue;
            if (!isInUse(app.path, processPaths)) offered.push_back(app.path);
        }
    }
    std::sort(offered.begin(), offered.end());
    return offered;
}

std::map<std::string, std::vector<Uninstall::App>> Cleanup::appsByBundleID(const std::vector<Uninstall::App>& apps) {
    std::map<std::string, std::vector<Uninstall::App>> groups;
    for (const auto& app : apps)
        if (app.bundleID) groups[*app.bundleID].push_back(app);
    return groups;
}

}  // namespace norvo
