// The items without fixed folders: simulators of removed OS versions, old installers, and
// the build folders of idle projects. Every file-system failure drops only the folder or
// entry it concerns.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace norvo {
namespace {

// Each pair ties a build folder's name to the manifest that must sit beside it. findBuildFolders
// wants both names in one listing, so a node_modules folder without package.json next to it is not
// reported.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> buildMarkers{{
    {"node_modules", "package.json"},
    {".build", "Package.swift"},
}};

// Tells the walk which names not to descend into, by exact, case-sensitive spelling. The leading
// dot also covers .build, so neither kind of build folder is entered, and packages nested inside
// node_modules are not reported as projects of their own.
bool skippedByWalk(const std::string& name) {
    return name.starts_with('.') || name == "node_modules" || name == "Pods" || name.ends_with(".app") ||
           name.ends_with(".xcodeproj") || name.ends_with(".xcworkspace");
}

}  // namespace

// Entries are lower case and carry no dot, because isOldInstaller looks up the lowercased
// extension here; an entry such as "DMG" would never match.
const std::set<std::string>& Cleanup::installerExtensions() {
    static const std::set<std::string> extensions{"dmg", "pkg", "mpkg", "xip", "iso"};
    return extensions;
}

std::vector<std::string> Cleanup::unavailableSimulators() {
    SimulatorControl& control = SimulatorControl::system();
    if (!control.installed()) return {};
    if (!isFolder(expandTilde("~/Library/Developer/CoreSimulator/Devices"))) return {};
    std::vector<uint8_t> output;
    // runTool yields a value when the tool fails, so the true branch is the failure and gives an
    // empty list.
    if (runTool(control.executable(), {"simctl", "list", "devices", "unavailable", "-j"}, &output)) return {};

    const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
    if (!json || !json->is_object()) return {};
    const auto devices = json->find("devices");
    if (devices == json->end() || !devices->is_object()) return {};
    // Every runtime must map to a list of device objects, or the answer is not understood.
    for (const auto& [runtime, list] : devices->items()) {
        // This pass finishes before any folder is collected, so one unexpected entry gives an
        // empty list rather than a partial one.
        if (!list.is_array()) return {};
        for (const auto& device : list)
            if (!device.is_object()) return {};
    }

    std::vector<std::string> folders;
    for (const auto& [runtime, list] : devices->items()) {
        for (const auto& device : list) {
            const auto dataPath = device.find("dataPath");
            if (dataPath == device.end() || !dataPath->is_string()) continue;
            // The parent of the data path is the device's whole folder: "/d/X/data" gives "/d/X".
            // Removing only the data path would leave the rest of the device behind.
            const std::string folder = parentPath(dataPath->get<std::string>());
            if (isFolder(folder) && isSafePath(folder)) folders.push_back(folder);
        }
    }
    return folders;
}

std::vector<std::string> Cleanup::oldInstallers(Date now) {
    std::vector<std::string> found;
    for (const char* folder : {"~/Downloads", "~/Desktop"}) {
        auto inFolder = installersIn(expandTilde(folder), now);
        found.insert(found.end(), inFolder.begin(), inFolder.end());
    }
    // Sorting after both folders are joined makes the order independent of how the file system
    // lists entries.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> Cleanup::installersIn(const std::string& folder, Date now) {
    if (!isFolder(folder) || !isSafePath(folder)) return {};
    std::vector<std::string> found;
    for (const auto& name : Uninstall::listFolder(folder).value_or(std::vector<std::string>{}))
        if (auto path = isOldInstaller(name, folder, now)) found.push_back(std::move(*path));
    return found;
}

// Returns the full path when the entry counts as an old installer. The extension is tested first,
// so other files cost no file-system call: "Setup.DMG" passes as "dmg". lstat looks at the entry
// itself, so a link is turned down whatever its target. An age equal to installerAge already
// counts as old.
std::optional<std::string> Cleanup::isOldInstaller(const std::string& name, const std::string& folder, Date now) {
    std::string path = folder + "/" + name;
    if (!installerExtensions().contains(extensionLowercased(name))) return std::nullopt;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return std::nullopt;
    // A bundle-style package folder counts like a file.
    if (now.since(modificationDate(status)) < installerAge) return std::nullopt;
    return path;
}

std::vector<std::string> Cleanup::projectBuildFolders(const std::vector<std::string>& roots, Date now) {
    // The set drops roots given twice, so the same tree is not walked again for an identical path.
    const std::set<std::string> distinct(roots.begin(), roots.end());
    std::vector<std::string> found;
    for (const auto& root : distinct)
        if (isFolder(root) && isSafePath(root)) findBuildFolders(root, 0, now, found);
    // A root inside another root finds its projects twice; each counts once.
    std::sort(found.begin(), found.end());
    // unique removes only neighbouring duplicates and therefore relies on the sort before it. With
    // roots /a and /a/b, /a/b/node_modules is found twice and kept once.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Roots start at level 0, and a folder at deepestWalkLevel is still examined while its children
// return at once. Finding a project does not end the descent, so a package inside another project
// is found as well.
void Cleanup::findBuildFolders(const std::string& folder, int level, Date now, std::vector<std::string>& found) {
    if (level > deepestWalkLevel) return;
    const auto names = Uninstall::listFolder(folder);
    if (!names) return;
    const std::set<std::string> present(names->begin(), names->end());
    for (const auto& [buildName, markerName] : buildMarkers) {
        if (!present.contains(std::string(buildName)) || !present.contains(std::string(markerName))) continue;
        const std::string build = folder + "/" + std::string(buildName);
        if (!isFolder(build) || !isSafePath(build)) continue;
        // The later of the two dates decides, so a recent change in either the project folder or
        // its build folder keeps the build folder off the list.
        const Date latest = std::max(latestChange(folder), latestChange(build));
        if (now.since(latest) >= projectIdleAge) found.push_back(build);
    }
    for (const auto& name : *names) {
        if (skippedByWalk(name)) continue;
        const std::string path = folder + "/" + name;
        struct stat status {};
        // Links are never entered, whatever they point at.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        findBuildFolders(path, level + 1, now, found);
    }
}

// Takes the newest modification date among the folder and its direct entries, without going
// deeper. distantPast is the starting value because any readable entry's date then replaces it.
Date Cleanup::latestChange(const std::string& folder) {
    struct stat status {};
    Date latest = ::lstat(folder.c_str(), &status) == 0 ? modificationDate(status) : Date::distantPast();
    for (const auto& name : Uninstall::listFolder(folder).value_or(std::vector<std::string>{})) {
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &status) == 0) latest = std::max(latest, modificationDate(status));
    }
    return latest;
}

}  // namespace norvo
