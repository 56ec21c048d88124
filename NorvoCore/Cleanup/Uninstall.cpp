#include "NorvoCore/Cleanup/Uninstall.hpp"

#include "NorvoCore/Cleanup/Leftovers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

namespace norvo::Uninstall {
namespace {

constexpr std::string_view separator = " \u00B7 ";
constexpr std::string_view notFoundAgain = "not found again, left alone";
constexpr std::string_view refusedReason = "refused (outside home or a link)";
constexpr int64_t mebibyte = 1'048'576;
constexpr int64_t gibibyte = 1'073'741'824;

// The app's name for failure records: the last path component without its extension.
std::string appName(const std::string& appPath) {
    std::string name = lastComponent(appPath);
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// "N deleted, M to the Trash" or "N item(s) to the Trash".
std::string counts(const Result& result) {
    if (!result.deleted.empty())
        return std::to_string(result.deleted.size()) + " deleted, " +
               std::to_string(result.trashed.size() - result.deleted.size()) + " to the Trash";
    return std::to_string(result.trashed.size()) + " item(s) to the Trash";
}

std::string errorCount(const Result& result) { return std::to_string(result.errors.size()) + " error(s)"; }

void fail(Result& result, const std::string& path, std::string reason, Failure::Kind kind, const std::string& app) {
    result.errors.push_back(path + ": " + reason);
    result.failures.push_back(Failure{path, std::move(reason), kind, app});
}

// Removes one item and records the outcome; true when it was removed.
bool removeItem(Result& result, const Remover& remover, const std::string& path, int64_t bytes, const std::string& app) {
    auto removed = remover(path);
    if (!removed) {
        fail(result, path, removed.error().description, Failure::classify(removed.error(), path), app);
        return false;
    }
    result.trashed.push_back(path);
    if (*removed) result.deleted.push_back(path);
    result.bytes += bytes;
    return true;
}

void log(const std::string& actor, const std::string& name, std::string detail, const Clock& clock,
         const std::filesystem::path& store) {
    NorvoStore::appendAction(
        NorvoStore::Action{.date = clock.now(), .actor = actor, .kind = "uninstall", .pid = 0, .name = name,
                           .detail = std::move(detail)},
        store);
}

// Whether nothing at all is at the path, a dangling link counting as something.
bool nothingAt(const std::string& path) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

constexpr std::string_view notALeftover = "refused (not a leftover an uninstall removes)";
constexpr std::string_view notAnApp = "refused (not an installed app Kestu Velsar offers)";
constexpr std::string_view appRunning = "refused (running: quit it first)";

// A leftover is a direct child of one of the folders the leftover search looks in, or of the
// group containers' folder, and never one of those folders itself ("Preferences/ByHost").
bool isLeftoverShaped(std::string_view path, const std::string& home) {
    const std::string library = home + "/Library/";
    if (!path.starts_with(library)) return false;
    const auto inside = path.substr(library.size());
    const auto slash = inside.rfind('/');
    if (slash == std::string_view::npos || !isPlainName(inside.substr(slash + 1))) return false;
    const auto folder = inside.substr(0, slash);
    const auto searched = [](std::string_view name) {
        return std::ranges::find(leftoverFolders, name) != leftoverFolders.end();
    };
    return (folder == groupContainers || searched(folder)) && !searched(inside);
}

// Retry takes only the kind of item an uninstall removes, judged as it really is: the failures
// file lives in the store, which every program of the user can write. Its text must already be
// standard (no "..", ".", "~" or doubled solidus to slip past a prefix test), no link may lie
// on its way, and it must be a leftover or the bundle of an installed app (`installed`, asked
// only for a bundle) that is not running. Nothing when it may be taken; else why not.
std::optional<std::string_view> retryRefusal(const std::string& path, const std::string& home,
                                             const std::function<const std::vector<App>&()>& installed) {
    if (standardized(path, home) != path) return refusedReason;
    std::error_code error;
    const auto real = std::filesystem::canonical(path, error);
    if (error || real.string() != path) return refusedReason;
    if (insideLibrary(path, home)) return isLeftoverShaped(path, home) ? std::nullopt : std::optional(notALeftover);
    if (!path.ends_with(".app") || std::ranges::none_of(roots(), [&](const std::string& root) {
            return path.starts_with(expandTilde(root, home) + "/");
        }))
        return refusedReason;
    const auto& apps = installed();
    const auto app = std::ranges::find(apps, path, &App::path);
    if (app == apps.end()) return notAnApp;
    if (app->running) return appRunning;
    return std::nullopt;
}

}  // namespace

Remover chooseRemover(const Remover& given, bool permanently) {
    return chooseRemover(given, permanently, removalRoots(norvo::home()));
}

Remover chooseRemover(const Remover& given, bool permanently, const std::vector<std::string>& roots) {
    if (given) return given;
    if (permanently)
        return [roots](const std::string& path) {
            return deleteNow(path, roots, Trash::shared(), ScriptRunner::shared());
        };
    return [roots](const std::string& path) -> std::expected<bool, PlatformError> {
        if (auto moved = moveToTrash(path, roots, Trash::shared(), ScriptRunner::shared()); !moved)
            return std::unexpected(moved.error());
        return false;
    };
}

std::string sizeText(int64_t bytes) {
    if (bytes < gibibyte) return std::to_string(bytes / mebibyte) + " MB";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(gibibyte));
    return text;
}

Result run(const std::string& appPath, const std::vector<std::string>& leftovers, const std::string& actor,
           const std::string& detail, bool permanently, const std::string& home, const std::vector<std::string>& roots,
           bool logActions, const Remover& remove, const Measurer& measurer, const ProcessList& table,
           const Clock& clock, const std::filesystem::path& store, AppMetadata& metadata) {
    // Every act goes through the guard from the folders this uninstall may touch.
    const Remover remover = chooseRemover(remove, permanently, removalRoots(home, roots));
    const std::string name = appName(appPath);
    Result result;

    const auto apps = installedApps(false, 20, home, roots, table, measurer, metadata);
    const auto listed = std::ranges::find(apps, appPath, &App::path);
    if (listed == apps.end()) {
        result.errors.push_back(appPath + ": not an installed app Kestu Velsar offers");
        return result;
    }
    if (listed->running) {
        result.errors.push_back(listed->name + " is running: quit it first");
        return result;
    }

    const auto found = Uninstall::leftovers(*listed, apps, true, 60, home, measurer, metadata);
    const std::set<std::string> chosen(leftovers.begin(), leftovers.end());
    for (const auto& path : chosen) {
        if (std::ranges::find(found, path, &Leftover::path) == found.end())
            fail(result, path, std::string(notFoundAgain), Failure::Kind::gone, name);
    }

    std::vector<App> measured{*listed};
    measureApps(measured, 60, measurer);
    // A failed app removal leaves the leftovers alone: they may still serve the app.
    if (!removeItem(result, remover, listed->path, measured.front().bytes.value_or(0), name)) return result;

    for (const auto& leftover : found) {
        if (!chosen.contains(leftover.path)) continue;
        if (!insideLibrary(leftover.path, home)) {
            fail(result, leftover.path, std::string(refusedReason), Failure::Kind::refused, name);
            continue;
        }
        removeItem(result, remover, leftover.path, leftover.bytes.value_or(0), name);
    }

    if (logActions) {
        std::string text = sizeText(result.bytes);
        text += separator;
        text += counts(result);
        if (!result.errors.empty()) text += std::string(separator) + errorCount(result);
        if (!detail.empty()) text += std::string(separator) + detail;
        log(actor, listed->name, std::move(text), clock, store);
    }
    return result;
}

Result retry(const std::vector<Failure>& failures, bool permanently, const std::string& home, bool logActions,
             const Remover& remove, const Measurer& measurer, const Clock& clock, const std::filesystem::path& store,
             const ProcessList& table, AppMetadata& metadata) {
    const Remover remover = chooseRemover(remove, permanently, removalRoots(home));
    std::optional<std::vector<App>> apps;  // listed once, when the first bundle is retried
    const auto installed = [&]() -> const std::vector<App>& {
        if (!apps) apps = installedApps(false, 20, home, roots(), table, measurer, metadata);
        return *apps;
    };
    Result result;
    for (const auto& failure : failures) {
        if (nothingAt(failure.path)) continue;
        if (const auto refusal = retryRefusal(failure.path, home, installed)) {
            result.errors.push_back(failure.path + ": refused");
            result.failures.push_back(Failure{failure.path, std::string(*refusal), Failure::Kind::refused, failure.app});
            continue;
        }
        const int64_t bytes = measurer(failure.path, 30).value_or(0) * 1024;
        removeItem(result, remover, failure.path, bytes, failure.app);
    }

    if (logActions && !result.trashed.empty()) {
        std::set<std::string> apps;
        for (const auto& failure : failures) apps.insert(failure.app);
        std::string names;
        for (const auto& app : apps) names += (names.empty() ? "" : ", ") + app;
        std::string text = std::to_string(result.bytes / mebibyte) + " MB" + std::string(separator) + counts(result) +
                           std::string(separator) + "retry";
        if (!result.errors.empty()) text += std::string(separator) + errorCount(result);
        log("owner", names, std::move(text), clock, store);
    }
    return result;
}

}  // namespace norvo::Uninstall
