// Uninstalling an app: the app and the leftovers the owner chose, each checked again against
// what is on the machine now, removed with one remover, and one "uninstall" entry in the
// action log; and the retry of what an earlier uninstall could not remove.
#pragma once
#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Cleanup/UninstallRemoval.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvo::Uninstall {

struct Result {
    std::vector<std::string> trashed;  // every path removed, in the order of removal
    std::vector<std::string> deleted;  // those of `trashed` deleted for good
    int64_t bytes = 0;                 // measured size of what was removed; unmeasured counts 0
    std::vector<std::string> errors;   // one text per problem, for people
    std::vector<Failure> failures;     // one record per item not removed

    friend bool operator==(const Result&, const Result&) = default;

    NORVO_CODING(Result, trashed, deleted, bytes, errors, failures)
};

// Takes one item away: true when it was deleted for good, false when it went to the Trash.
using Remover = std::function<std::expected<bool, PlatformError>(const std::string& path)>;

// The given remover, else `deleteNow` when `permanently`, else `moveToTrash` answering false;
// both act through the path guard from `roots` (by default `removalRoots` of the home folder).
Remover chooseRemover(const Remover& given, bool permanently);
Remover chooseRemover(const Remover& given, bool permanently, const std::vector<std::string>& roots);

// The size as the action log writes it: whole MB below 1 GiB, "%.1f GB" from there on.
std::string sizeText(int64_t bytes);

// Removes the installed app at exactly `appPath` (one of `installedApps` over `home` and
// `roots`), then the chosen `leftovers` that a fresh search still finds, in ascending path
// order. A running app, or an app whose removal fails, leaves everything as it was. With
// `logActions`, an uninstall that removed the app appends one "uninstall" action by `actor`,
// `detail` appended to the log text.
Result run(const std::string& appPath, const std::vector<std::string>& leftovers, const std::string& actor,
           const std::string& detail, bool permanently, const std::string& home, const std::vector<std::string>& roots,
           bool logActions, const Remover& remove = {}, const Measurer& measurer = DiskReport::measurer(),
           const ProcessList& table = sharedProcesses(), const Clock& clock = SystemClock::shared(),
           const std::filesystem::path& store = NorvoStore::root(), AppMetadata& metadata = AppMetadata::shared());

// Tries the failures' paths again, in order: a path that no longer exists is skipped. Only the
// kind of item an uninstall removes is taken, whatever the failures say (any program of the
// user can write their file): a leftover, that is a direct child of one of `leftoverFolders`
// or of "Group Containers" in ~/Library (not one of those folders itself), or the bundle of an
// app `installedApps` lists in `roots` that is not running. Anything else, and any path whose
// text is not already standardised or that runs through a link, is refused with its reason.
// With `logActions`, a retry that removed something appends one "uninstall" action by "owner".
Result retry(const std::vector<Failure>& failures, bool permanently, const std::string& home, bool logActions,
             const Remover& remove = {}, const Measurer& measurer = DiskReport::measurer(),
             const Clock& clock = SystemClock::shared(), const std::filesystem::path& store = NorvoStore::root(),
             const ProcessList& table = sharedProcesses(), AppMetadata& metadata = AppMetadata::shared());

}  // namespace norvo::Uninstall
