// The clean-up list as the owner is offered it: the developer caches that hold something,
// the dynamic items and the system catalogue, measured all at once, small items dropped and
// the rest ordered by size.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace norvo {
namespace {

// A catalogue folder counts when it is a real folder inside the home that lists at least
// one entry (a hidden one counts too).
bool holdsSomething(const std::string& folder) {
    if (!isFolder(folder) || !Cleanup::isSafePath(folder)) return false;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// One path of an item measured on the calling thread: a folder through the measurer, anything
// else by its allocated blocks; 0 when it cannot be read.
int64_t measuredSerially(const std::string& path, const Cleanup::Measurer& measurer) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    if (S_ISDIR(status.st_mode)) {
        const auto kib = measurer(path, Cleanup::serialMeasureDeadline);
        return kib ? saturatingMultiply(*kib, 1024) : 0;
    }
    return saturatingMultiply(static_cast<int64_t>(status.st_blocks), 512);
}

}  // namespace

std::vector<Cleanup::Item> Cleanup::items(const std::optional<std::vector<std::string>>& projectRoots,
                                          bool userFolders, double timeout, const Measurer& measurer,
                                          ProcessTable& table) {
    const std::set<std::string> running = runningNames(table);
    std::vector<Item> list;

    for (const auto& target : targets()) {
        std::vector<std::string> folders;
        for (const auto& folder : target.folders)
            if (std::string path = expandTilde(folder); holdsSomething(path)) folders.push_back(std::move(path));
        if (!folders.empty()) list.push_back(busyReason(target, folders, running));
    }

    const auto& dynamic = dynamicTargets();
    if (const auto simulators = unavailableSimulators(); !simulators.empty())
        list.push_back(busyReason(dynamic[0], simulators, running));
    // With the flag off the owner's Downloads and Desktop are not even looked at.
    if (userFolders)
        if (const auto installers = oldInstallers(Date::now()); !installers.empty())
            list.push_back(busyReason(dynamic[1], installers, running));
    std::vector<std::string> roots;
    for (const auto& root : projectRoots.value_or(defaultProjectRoots()))
        if (std::string path = expandTilde(root); userFolders || !isInProtectedFolder(path))
            roots.push_back(std::move(path));
    if (const auto builds = projectBuildFolders(roots, Date::now()); !builds.empty())
        list.push_back(busyReason(dynamic[2], builds, running));

    const auto processPaths = userProcessPaths(table);
    auto system = systemItems(running, processPaths, userFolders, Date::now());
    std::move(system.begin(), system.end(), std::back_inserter(list));

    measure(list, timeout, measurer);
    std::erase_if(list, [](const Item& item) { return item.bytes && *item.bytes < smallItemFloor; });
    std::stable_sort(list.begin(), list.end(),
                     [](const Item& a, const Item& b) { return a.bytes.value_or(0) > b.bytes.value_or(0); });
    return list;
}

std::vector<Cleanup::Item> Cleanup::preview(const NorvoConfig& config, double timeout, bool userFolders,
                                            const Measurer& measurer, ProcessTable& table) {
    return items(config.projectRoots, userFolders, timeout, measurer, table);
}

void Cleanup::measure(std::vector<Item>& items, double timeout, const Measurer& measurer) {
    for (auto& item : items) {
        if (item.bytes || item.paths.size() <= mostPathsMeasuredTogether) continue;
        int64_t sum = 0;
        for (const auto& path : item.paths) sum = saturatingAdd(sum, measuredSerially(path, measurer));
        item.bytes = sum;
    }

    std::vector<std::pair<std::size_t, const std::string*>> pairs;
    for (std::size_t index = 0; index < items.size(); ++index)
        if (!items[index].bytes)
            for (const auto& path : items[index].paths) pairs.emplace_back(index, &path);

    std::vector<std::optional<int64_t>> results(pairs.size());
    std::mutex lock;
    concurrentPerform(pairs.size(), [&](std::size_t pair) {
        const auto kib = measurer(*pairs[pair].second, timeout);
        if (!kib) return;
        const std::lock_guard guard(lock);
        results[pair] = saturatingMultiply(*kib, 1024);
    });

    for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
        if (!results[pair]) continue;
        auto& bytes = items[pairs[pair].first].bytes;
        bytes = saturatingAdd(bytes.value_or(0), *results[pair]);
    }
}

}  // namespace norvo
