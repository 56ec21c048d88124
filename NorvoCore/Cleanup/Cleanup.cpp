/*
 * Holds the catalogue of things that can be cleaned and the checks that decide whether an item or
 * a path may be touched. The rows are constant tables built on first use, and the id lists are
 * derived from them, apart from the system ids, which are written out. A row becomes an item in
 * busyReason, which compares the row's busy names with the set of running process names gathered
 * beforehand. The path checks work separately on one path and a home folder, and change nothing on
 * disk.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

namespace norvo {

// Shared by the Xcode and Swift package rows and, through a copy, by the project build folders; a
// name added here blocks all of them while it runs.
const std::set<std::string>& Cleanup::buildToolNames() {
    static const std::set<std::string> names{"xcodebuild", "XCBBuildService", "SWBBuildService", "swift-build",
                                             "swift-frontend"};
    return names;
}

const std::set<std::string>& Cleanup::simulatorNames() {
    static const std::set<std::string> names{"Simulator", "launchd_sim", "simctl"};
    return names;
}

const std::vector<Cleanup::Target>& Cleanup::targets() {
    static const std::vector<Target> rows = [] {
        // Fixes what the developer caches have in common: one folder each, emptied with
        // Removal::contents so that the folder itself stays. A cache that needs another kind of
        // removal cannot be built with this helper.
        const auto row = [](std::string id, std::string title, std::string titleRu, std::string folder,
                            std::string after, std::string afterRu, bool recommended, std::set<std::string> busy) {
            return Target{std::move(id),   std::move(title),   std::move(titleRu), {std::move(folder)},
                          Removal::contents, std::move(after), std::move(afterRu), recommended,
                          std::move(busy)};
        };
        // The order here is also the order of fixedIDs. The model cache is the one row not
        // recommended, because getting it back can mean downloading many gigabytes. Its busy names
        // include both "python" and "Python", as names are compared with case.
        return std::vector<Target>{
            row("xcode-derived-data", "Xcode DerivedData", "Xcode DerivedData", "~/Library/Developer/Xcode/DerivedData",
                "rebuilt by the next build (first build is slower)",
                "пересоберётся при следующей сборке (первая будет дольше)", true, buildToolNames()),
            row("simulator-caches", "Simulator caches", "Кэши симуляторов", "~/Library/Developer/CoreSimulator/Caches",
                "regenerated", "создаются заново", true, simulatorNames()),
            row("swiftpm-cache", "Swift package cache", "Кэш пакетов Swift", "~/Library/Caches/org.swift.swiftpm",
                "packages are downloaded again on the next resolve", "пакеты скачаются заново", true, buildToolNames()),
            row("cocoapods-cache", "CocoaPods cache", "Кэш CocoaPods", "~/Library/Caches/CocoaPods",
                "pods are downloaded again", "поды скачаются заново", true, {"pod"}),
            row("homebrew-cache", "Homebrew downloads", "Загрузки Homebrew", "~/Library/Caches/Homebrew",
                "downloaded again only if a package is reinstalled", "скачаются, только если переустановить пакет", true,
                {"brew"}),
            row("npm-cache", "npm cache", "Кэш npm", "~/.npm/_cacache", "packages are downloaded again on install",
                "пакеты скачаются при установке", true, {"npm"}),
            row("yarn-cache", "Yarn cache", "Кэш Yarn", "~/Library/Caches/Yarn", "packages are downloaded again on install",
                "пакеты скачаются при установке", true, {"yarn"}),
            row("pip-cache", "pip cache", "Кэш pip", "~/Library/Caches/pip", "packages are downloaded again on install",
                "пакеты скачаются при установке", true, {"pip", "pip3"}),
            row("go-build-cache", "Go build cache", "Кэш сборки Go", "~/Library/Caches/go-build",
                "rebuilt by the next build", "пересоберётся", true, {"go"}),
            row("gradle-cache", "Gradle caches", "Кэши Gradle", "~/.gradle/caches", "dependencies are downloaded again",
                "зависимости скачаются заново", true, {"java", "gradle"}),
            row("huggingface-models", "Downloaded AI models (Hugging Face)", "Скачанные модели AI (Hugging Face)",
                "~/.cache/huggingface", "downloaded again on next use (can be many GB)",
                "скачаются заново при использовании (могут быть десятки ГБ)", false, {"python", "python3", "Python"}),
        };
    }();
    return rows;
}

const std::vector<Cleanup::Target>& Cleanup::dynamicTargets() {
    static const std::vector<Target> rows = [] {
        // A copy, because the shared set is constant. Package managers are added since
        // node_modules and .build folders must not vanish under a running install or build.
        std::set<std::string> projectTools = buildToolNames();
        projectTools.insert({"npm", "pnpm", "yarn", "bun"});
        // These rows differ in their kind of removal, so they are written out in full. Their empty
        // folder lists are filled by finders at run time, and the installers row has an empty busy
        // set, so no running program makes it busy.
        return std::vector<Target>{
            {"unavailable-simulators", "Simulators of removed iOS versions", "Симуляторы удалённых версий iOS", {},
             Removal::command, "nothing: these runtimes are no longer installed", "ничего: этих версий iOS уже нет", true,
             simulatorNames()},
            {"installers", "Old installers (DMG, PKG, XIP) in Downloads and Desktop",
             "Старые установщики (DMG, PKG, XIP) в Загрузках и на Рабочем столе", {}, Removal::trash,
             "moved to the Trash; download again if needed", "уйдут в Корзину; при необходимости скачать заново", true,
             {}},
            {"project-build-folders", "Build folders of projects idle for 7+ days (node_modules, .build)",
             "Папки сборки проектов без изменений 7+ дней (node_modules, .build)", {}, Removal::remove,
             "restored by npm install / swift build", "восстановятся через npm install / swift build", true,
             std::move(projectTools)},
        };
    }();
    return rows;
}

const std::vector<std::string>& Cleanup::defaultProjectRoots() {
    // The last three lie in ~/Documents, so isInProtectedFolder holds for them once the tilde is
    // expanded, while the others are outside the protected folders.
    static const std::vector<std::string> roots{"~/Developer",        "~/Projects",        "~/Code",
                                                "~/code",             "~/src",             "~/GitHub",
                                                "~/Documents/XCode",  "~/Documents/GitHub", "~/Documents/Projects"};
    return roots;
}

const std::vector<std::string>& Cleanup::protectedFolders() {
    static const std::vector<std::string> folders{"~/Desktop", "~/Documents", "~/Downloads"};
    return folders;
}

const std::vector<std::string>& Cleanup::fixedIDs() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        // Derived from the rows so that a new cache gets its id listed without a second edit.
        for (const auto& target : targets()) list.push_back(target.id);
        return list;
    }();
    return ids;
}

const std::vector<std::string>& Cleanup::systemIDs() {
    // Written by hand, unlike the other id lists, so an id added to or renamed in the system
    // catalogue must be changed here too.
    static const std::vector<std::string> ids{"temp-files",
                                              "old-logs",
                                              "partial-downloads",
                                              "homebrew-old",
                                              "device-support",
                                              "old-simulator-runtimes",
                                              "old-app-versions",
                                              "old-tool-versions",
                                              "simulator-images-installed",
                                              "simulator-images-spare"};
    return ids;
}

const std::vector<std::string>& Cleanup::dynamicIDs() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        for (const auto& target : dynamicTargets()) list.push_back(target.id);
        // The system ids go after the dynamic rows: 3 rows and 10 system ids give 13 entries.
        list.insert(list.end(), systemIDs().begin(), systemIDs().end());
        return list;
    }();
    return ids;
}

std::set<std::string> Cleanup::runningNames() { return runningNames(ProcessTable::shared()); }

// Processes of the same name collapse into one entry. The set describes the moment of the call; a
// program started afterwards is not in it, so it should be gathered shortly before it is used.
std::set<std::string> Cleanup::runningNames(const ProcessTable& table) {
    std::set<std::string> names;
    for (const int32_t pid : table.allPids())
        if (const auto reading = table.basic(pid)) names.insert(reading->name);
    return names;
}

// Returns the whole item, not just a reason: the row's texts and settings are copied, the paths
// come from the caller, and the size and command stay absent. When no busy name runs, both skipped
// texts stay absent too, which marks the item as free to remove.
Cleanup::Item Cleanup::busyReason(const Target& target, const std::vector<std::string>& paths,
                                  const std::set<std::string>& running) {
    Item item;
    item.id = target.id;
    item.title = target.title;
    item.titleRu = target.titleRu;
    item.paths = paths;
    item.removal = target.removal;
    item.after = target.after;
    item.afterRu = target.afterRu;
    item.recommended = target.recommended;
    // std::set keeps its texts in byte order, which for UTF-8 is code-point order.
    for (const auto& name : target.busy) {
        // The comparison is exact, so "python3" does not cover a process named "python3.12".
        if (!running.contains(name)) continue;
        item.skipped = name + " is running";
        item.skippedRu = "сейчас работает " + name;
        // One reason is enough. With "java" and "gradle" both running, the text is "gradle is
        // running", whatever order the row gave them in.
        break;
    }
    return item;
}

// Each test narrows the path further, and the order matters: the home folder is cleaned up first
// because the prefix and the length limit are built from it, and the disk is asked last, for paths
// that passed the text tests.
bool Cleanup::isSafePath(std::string_view path, std::string_view homeFolder) {
    // Without a known home folder every path would count as "below" it.
    while (homeFolder.size() > 1 && homeFolder.ends_with('/')) homeFolder.remove_suffix(1);
    // The loop above stops at one character, so a home of "/" or "///" arrives here as "/" and is
    // refused.
    if (homeFolder.empty() || homeFolder == "/") return false;
    // Normalised before the prefix test, so that ".." parts cannot make a path outside the home
    // folder look as if it were inside.
    const std::string standard = standardized(path, homeFolder);
    // The slash keeps a neighbour with a longer name out: with the home "/home/ann", the path
    // "/home/anna/x" does not match, and neither does the home folder itself.
    const std::string prefix = std::string(homeFolder) + "/";
    if (!standard.starts_with(prefix)) return false;
    // The 2 stands for the slash and one character. With the 9 characters of "/home/ann",
    // "/home/ann/x" has 11 and is refused, while "/home/ann/xy" has 12 and passes.
    if (characterCount(standard) <= characterCount(homeFolder) + 2) return false;
    // A link anywhere on the way makes the resolved path differ from the written one, so the path
    // is refused even if the link leads back into the home folder. A home folder that is itself
    // reached through a link therefore refuses everything below it.
    return realPath(standard) == standard;
}

// The given path is neither expanded nor resolved, so one that starts with a tilde or goes through
// a link into a protected folder is not recognised; callers must expand it first.
bool Cleanup::isInProtectedFolder(std::string_view path, std::string_view homeFolder) {
    // The folders are expanded with the home folder given, so a caller that works on another home
    // must pass the same one here and to isSafePath.
    for (const auto& folder : protectedFolders())
        if (isUnder(path, expandTilde(folder, homeFolder))) return true;
    return false;
}

}  // namespace norvo
