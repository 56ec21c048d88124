// The clean-up the owner chose: the list is built afresh and only what it holds now is
// removed. A path is checked by name first, but removed only through the path guard from
// the home folder: a folder swapped for a link between the check and the removal would
// otherwise send the removal outside the home.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Platform/PathGuard.hpp"
#include "NorvoCore/Cleanup/UninstallRemoval.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace norvo {
namespace {

constexpr std::string_view detailSeparator = " · ";

// "%.1f GB" in the C locale, whatever locale the front end runs in.
std::string sizeText(const std::optional<int64_t>& bytes) {
    if (!bytes) return "? GB";
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, static_cast<double>(*bytes) / bytesPerGiB,
                                            std::chars_format::fixed, 1);
    if (error != std::errc()) return "? GB";
    return std::string(text, end) + " GB";
}

std::string logDetail(const Cleanup::Item& item, std::size_t errorCount, const std::string& detail) {
    std::string text = sizeText(item.bytes);
    text += detailSeparator;
    text += rawValue(item.removal);
    text += detailSeparator;
    text += std::to_string(item.paths.size()) + " path(s)";
    if (errorCount > 0) {
        text += detailSeparator;
        text += std::to_string(errorCount) + " error(s)";
    }
    if (!detail.empty()) {
        text += detailSeparator;
        text += detail;
    }
    return text;
}

// Removes one path of an item by its removal, adding what failed to `errors`.
void removePath(const std::string& path, Cleanup::Removal removal, const std::vector<std::string>& roots,
                Trash& trash, std::vector<std::string>& errors) {
    if (!Cleanup::isSafePath(path)) {
        errors.push_back(path + ": refused (outside home or a link)");
        return;
    }
    switch (removal) {
    case Cleanup::Removal::contents:
        for (const auto& failure : PathGuard::removeContents(path, roots))
            errors.push_back(failure.path + ": " + failure.text);
        return;
    case Cleanup::Removal::remove:
        if (auto removed = PathGuard::remove(path, roots); !removed)
            errors.push_back(path + ": " + removed.error().text);
        return;
    case Cleanup::Removal::trash:
        // Checked and moved in one act, from the folder the guard's walk opened.
        if (auto moved = Uninstall::moveToTrash(path, roots, trash, ScriptRunner::shared()); !moved)
            errors.push_back(path + ": " + moved.error().description);
        return;
    case Cleanup::Removal::command:
    case Cleanup::Removal::admin:
        return;
    }
}

}  // namespace

int64_t Cleanup::freeBytes() {
    const auto values = SystemHost::live().volumeValues("/");
    if (!values) return 0;
    // Linux keeps no separate figure for important use: the space available to the owner.
    return values->availableForImportantUsage.value_or(values->availableCapacity.value_or(0));
}

Cleanup::Result Cleanup::run(const std::vector<std::string>& ids, const std::string& actor, const std::string& detail,
                             const NorvoConfig& config, bool logActions, bool allowAdmin, const Measurer& measurer,
                             ProcessTable& table, Trash& trash, const std::filesystem::path& store) {
    const bool userFolders = NorvoStore::cleanupUserFolders(store);
    return clean(items(config.projectRoots, userFolders, runMeasureDeadline, measurer, table), ids, actor, detail,
                 logActions, allowAdmin, trash, store);
}

Cleanup::Result Cleanup::clean(const std::vector<Item>& list, const std::vector<std::string>& ids,
                               const std::string& actor, const std::string& detail, bool logActions, bool allowAdmin,
                               Trash& trash, const std::filesystem::path& store) {
    const std::set<std::string> wanted(ids.begin(), ids.end());
    Result result;
    std::set<std::string> found;
    for (const auto& item : list)
        if (wanted.contains(item.id)) found.insert(item.id);
    for (const auto& id : wanted)
        if (!found.contains(id)) result.skipped[id] = "nothing to clean";

    const std::vector<std::string> roots{home()};
    const int64_t freeBefore = freeBytes();
    for (const auto& item : list) {
        if (!wanted.contains(item.id)) continue;
        if (item.skipped) {
            result.skipped[item.id] = *item.skipped;
            continue;
        }
        if (item.removal == Removal::admin && !allowAdmin) {
            result.skipped[item.id] =
                "needs the administrator password on the Mac (Clean up window); or in Terminal: " +
                item.command.value_or("");
            continue;
        }
        // The system items that remove themselves leave no path for the run to touch.
        auto handled = removeSystemItem(item, trash);
        std::vector<std::string> errors = handled ? std::move(*handled) : std::vector<std::string>{};
        if (!handled)
            for (const auto& path : item.paths) removePath(path, item.removal, roots, trash, errors);
        if (item.removal == Removal::command && item.id == "unavailable-simulators")
            if (auto failure = runTool(SimulatorControl::system().executable(), {"simctl", "delete", "unavailable"}))
                errors.push_back(*failure);

        result.cleaned.push_back(item.id);
        const auto kept = errors.begin() + static_cast<std::ptrdiff_t>(std::min(errors.size(), errorsKeptPerItem));
        result.errors.insert(result.errors.end(), errors.begin(), kept);
        if (logActions)
            NorvoStore::appendAction({.date = Date::now(),
                                      .actor = actor,
                                      .kind = "cleanup",
                                      .pid = 0,
                                      .name = item.title,
                                      .detail = logDetail(item, errors.size(), detail)},
                                     store);
    }
    const int64_t freed = saturatingSubtract(freeBytes(), freeBefore);
    result.freedBytes = freed > 0 ? freed : 0;
    return result;
}

}  // namespace norvo
