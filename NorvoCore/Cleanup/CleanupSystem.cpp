// The system catalogue: leftovers of the system, the package manager and the owner's tools
// (old temporary files, old logs, unfinished downloads, old Homebrew files), each found by a
// rule when the list is built. Every failure gives an empty result: the row is not offered.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace norvo {
namespace {

// The first `limit` entry names of the folder in listing order ("." and ".." left out);
// nothing when it cannot be opened.
std::optional<std::vector<std::string>> listedNames(const std::string& folder,
                                                    std::size_t limit = static_cast<std::size_t>(-1)) {
    // `unique_ptr` calls its deleter only for a pointer that is not null, so `closedir` never
    // receives a failed `opendir`, and the listing is closed on every way out.
    struct Closer {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    const std::unique_ptr<DIR, Closer> listing(::opendir(folder.c_str()));
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    // Only kept names count towards the limit, so "." and ".." do not use it up. The default, -1
    // turned unsigned, is the largest size and in effect no limit.
    while (names.size() < limit) {
        // Null means the end or a read error; either way the names read so far are returned.
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Regular files below `folder` at levels `level` to the deepest log level, links never
// followed, until `found` holds the most the rule offers.
void collectOldLogs(const std::string& folder, int level, Date cutoff, std::vector<std::string>& found) {
    const auto names = listedNames(folder);
    if (!names) return;
    for (const auto& name : *names) {
        // The cap is tested before each entry at every level, so once a deeper call fills `found`
        // the callers stop as well. Which files make it under the cap follows listing order, not
        // age.
        if (found.size() >= Cleanup::mostLogFiles) return;
        const std::string path = folder + "/" + name;
        struct stat status {};
        // `lstat` describes a link itself, so a link is neither a folder to enter nor a regular
        // file to offer.
        if (::lstat(path.c_str(), &status) != 0) continue;
        // Folders are entered but never offered, so only old files go and the folders around them
        // stay.
        if (S_ISDIR(status.st_mode)) {
            if (level < Cleanup::deepestLogLevel) collectOldLogs(path, level + 1, cutoff, found);
            continue;
        }
        if (S_ISREG(status.st_mode) && modificationDate(status) < cutoff) found.push_back(path);
    }
}

// `stat` follows links, so a link to a program counts. The regular-file test is needed because
// `access` with X_OK also succeeds for a folder that may be searched.
bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Must match Homebrew's preview lines to the letter, with the space at the end, since the path is
// taken from right after it.
constexpr std::string_view previewLinePrefix = "Would remove: ";

// Every user and service leaves entries in the folder (given with links resolved): the
// system's temporary folders, and any other that others may write and whose sticky bit keeps
// each one's entries their own. One that cannot be read counts as shared.
bool isSharedFolder(const std::string& folder) {
    // Each name is compared as written and resolved: on macOS "/tmp" is a link to "/private/tmp",
    // and the folder arrives here already resolved.
    for (const char* system : {"/tmp", "/var/tmp"})
        if (folder == system || realPath(system) == folder) return true;
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return true;
    // Both bits are needed: mode 1777 is shared, 0700 is not.
    return (status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) != 0;
}

}  // namespace

// `systemItems` picks these rows by position, so a row added or moved here means changing the
// indexes there. The ids matter as well: `removeSystemItem` handles some of them by name, while
// "old-logs", "partial-downloads", "device-support" and "old-tool-versions" are left to their
// `Removal` value, path by path.
const std::vector<Cleanup::Target>& Cleanup::systemTargets() {
    static const std::vector<Target> rows{
        {"temp-files", "Temporary files older than 3 days", "Временные файлы старше 3 дней", {}, Removal::remove,
         "nothing: apps make new ones when needed", "ничего: программы создадут новые, когда понадобится", true, {}},
        {"old-logs", "Logs and crash reports older than 30 days", "Журналы и отчёты о сбоях старше 30 дней", {},
         Removal::remove, "nothing: only old records go", "ничего: уходят только старые записи", true, {}},
        {"partial-downloads", "Unfinished downloads (older than a day)", "Недокачанные загрузки (старше суток)", {},
         Removal::trash, "moved to the Trash; start the download again if needed",
         "уйдут в Корзину; при необходимости скачайте заново", true, {}},
        {"homebrew-old", "Old Homebrew versions and downloads (brew cleanup)",
         "Старые версии и загрузки Homebrew (brew cleanup)", {}, Removal::command, "the current versions stay",
         "текущие версии остаются", true, {"brew"}},
        {"device-support", "Device symbols of old iOS / watchOS versions",
         "Символы устройств старых версий iOS / watchOS", {}, Removal::remove,
         "the two newest versions per platform stay; older ones are copied again if such a device connects",
         "две новейшие версии на платформу остаются; старые скопируются снова, если подключить такое устройство",
         true, {"Xcode"}},
        {"old-simulator-runtimes", "Old simulator runtimes (iOS, watchOS…)", "Старые среды симуляторов (iOS, watchOS…)",
         {}, Removal::command, "download again in Xcode → Settings → Components if needed",
         "при необходимости скачайте снова в Xcode → Settings → Components", false, simulatorNames()},
        {"old-app-versions", "Older copies of installed apps", "Старые копии установленных программ", {},
         Removal::trash, "moved to the Trash; the newest copy stays", "уйдут в Корзину; новейшая копия остаётся",
         false, {}},
        {"old-tool-versions", "Old versions kept by tools and apps (e.g. Claude Code)",
         "Старые версии, которые хранят программы (например, Claude Code)", {}, Removal::remove,
         "the newest version and any version in use stay", "новейшая версия и те, что сейчас работают, остаются",
         false, {}},
    };
    return rows;
}

const std::set<std::string>& Cleanup::partialDownloadExtensions() {
    // Lower case and without the dot, as `isOldPartialDownload` looks them up.
    static const std::set<std::string> extensions{"crdownload", "download", "part", "opdownload", "partial"};
    return extensions;
}

// Runs each rule in row order and turns what it finds into items. A rule that finds nothing adds
// no row.
std::vector<Cleanup::Item> Cleanup::systemItems(const std::set<std::string>& running,
                                                const std::vector<std::string>& processPaths, bool userFolders,
                                                Date now) {
    const auto& rows = systemTargets();
    std::vector<Item> items;
    // `row` is the position in `systemTargets`. An empty list adds nothing, so code that touches
    // `items.back()` afterwards must know its list was not empty.
    const auto offer = [&](std::size_t row, const std::vector<std::string>& paths) {
        if (!paths.empty()) items.push_back(busyReason(rows[row], paths, running));
    };
    offer(0, tempFiles(now, processPaths));
    offer(1, oldLogs(now));
    // With the flag off the owner's Downloads folder is not even looked at.
    if (userFolders) offer(2, partialDownloads(now));
    // `parseHomebrewPreview` never returns an estimate without paths, so `offer` has surely added
    // the row and `items.back()` is Homebrew's. Setting its size here makes `measure` pass over
    // the item.
    if (auto estimate = homebrewEstimate()) {
        offer(3, estimate->paths);
        items.back().bytes = estimate->bytes;
    }
    offer(4, deviceSupport());
    // The labels stand where other items have paths, and they name nothing on disk that could be
    // measured. The sizes the tool reported are therefore added up and set on the item, with a
    // saturating sum so that a huge total cannot wrap round.
    if (const auto runtimes = simulatorRuntimes(now); !runtimes.empty()) {
        std::vector<std::string> labels;
        int64_t bytes = 0;
        for (const auto& runtime : runtimes) {
            labels.push_back(runtime.label);
            bytes = saturatingAdd(bytes, runtime.bytes);
        }
        offer(5, labels);
        items.back().bytes = bytes;
    }
    offer(6, oldAppVersions(userFolders, processPaths));
    offer(7, oldToolVersions(processPaths));
    for (auto& item : simulatorImages(running, now, imageRoot)) items.push_back(std::move(item));
    return items;
}

// The executables of the user's own processes, from one reading of the table; processes whose path
// could not be read are left out. `tempFiles` and the old-version rules receive this one list, so
// they judge use by the same moment.
std::vector<std::string> Cleanup::userProcessPaths(ProcessTable& table) {
    const uid_t user = ::getuid();
    std::vector<std::string> paths;
    for (const auto& [pid, reading] : table.read(processTableDeadline))
        if (reading.uid == user && !reading.path.empty()) paths.push_back(reading.path);
    return paths;
}

std::vector<std::string> Cleanup::userProcessPaths() { return userProcessPaths(ProcessTable::shared()); }

// True when a program is the path itself or lies below it. For "/a/App", both "/a/App" and
// "/a/App/bin/x" count, but "/a/App2/x" does not, because the next character must be a slash. The
// path must come without a slash at its end, or nothing below it would match.
bool Cleanup::isInUse(const std::string& path, const std::vector<std::string>& processPaths) {
    return std::any_of(processPaths.begin(), processPaths.end(), [&](const std::string& executable) {
        return executable.starts_with(path) && (executable.size() == path.size() || executable[path.size()] == '/');
    });
}

// The resolved TMPDIR, or "/tmp" when that is unset or empty. It is read from the environment at
// each call, so the removal can look it up again and compare.
std::optional<Cleanup::TemporaryFolder> Cleanup::temporaryFolder() {
    const char* own = std::getenv("TMPDIR");
    auto path = realPath(own != nullptr && *own != '\0' ? own : "/tmp");
    if (!path) return std::nullopt;
    // Settled before the return, because the path is moved into the result there and would be no
    // use to `isSharedFolder` afterwards.
    const bool shared = isSharedFolder(*path);
    return TemporaryFolder{std::move(*path), shared};
}

std::vector<std::string> Cleanup::tempFiles(Date now, const std::vector<std::string>& processPaths) {
    return tempFiles(now, processPaths, temporaryFolder());
}

// Entries directly in the temporary folder that belong to the user, have not changed since the
// cutoff and hold no running program. A folder is offered whole, so everything looked at inside it
// has to be old.
std::vector<std::string> Cleanup::tempFiles(Date now, const std::vector<std::string>& processPaths,
                                            const std::optional<TemporaryFolder>& folder) {
    if (!folder) return {};
    const uid_t user = ::getuid();
    // Many entries of a shared folder belong to root for the system's sake, so for root the owner
    // test below would tell nothing apart.
    if (folder->shared && user == 0) return {};
    const auto names = listedNames(folder->path);
    if (!names) return {};
    const Date cutoff = now.adding(-tempFileAge);
    std::vector<std::string> found;
    for (const auto& name : *names) {
        // Names that the system uses and hidden entries are passed over whatever their age.
        if (name.starts_with("com.apple.") || name.starts_with('.') || name == "TemporaryItems") continue;
        std::string full = folder->path + "/" + name;
        struct stat status {};
        if (::lstat(full.c_str(), &status) != 0) continue;
        const bool isFolder = S_ISDIR(status.st_mode);
        // Links, sockets and pipes are neither folders nor regular files and stay where they are.
        if (!isFolder && !S_ISREG(status.st_mode)) continue;
        // Another user's entry is theirs to clean, whatever the folder.
        if (status.st_uid != user) continue;
        // One recent change within `tempFolderDepth` levels keeps the whole folder. An entry
        // changed exactly at the cutoff stays too.
        if (!(newestChange(full, isFolder ? tempFolderDepth : 0) < cutoff)) continue;
        if (isInUse(full, processPaths)) continue;
        // The folder's path is already resolved and links were passed over, so this path names
        // itself, which `temporaryRoot` demands again before removal.
        found.push_back(std::move(full));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The latest modification time of the path and of what lies up to `depth` levels below it: 0 looks
// at the path alone, 1 adds its direct entries. Each folder gives at most `entriesLookedAt` names,
// which bounds the work in a huge one. An entry that cannot be read counts as the distant past, so
// it never makes the result newer.
Date Cleanup::newestChange(const std::string& path, int depth) {
    struct stat status {};
    Date newest = ::lstat(path.c_str(), &status) == 0 ? modificationDate(status) : Date::distantPast();
    if (depth < 1) return newest;
    for (const auto& name : listedNames(path, entriesLookedAt).value_or(std::vector<std::string>{}))
        newest = std::max(newest, newestChange(path + "/" + name, depth - 1));
    return newest;
}

std::vector<std::string> Cleanup::oldLogs(Date now) {
    const std::string folder = expandTilde("~/Library/Logs");
    if (!isFolder(folder) || !isSafePath(folder)) return {};
    std::vector<std::string> found;
    // Files directly in the folder are level 1, and the count goes on from there to
    // `deepestLogLevel`.
    collectOldLogs(folder, 1, now.adding(-logAge), found);
    std::sort(found.begin(), found.end());
    return found;
}

// Looks only at the top of Downloads, never inside its folders.
std::vector<std::string> Cleanup::partialDownloads(Date now) {
    const std::string folder = expandTilde("~/Downloads");
    if (!isFolder(folder) || !isSafePath(folder)) return {};
    std::vector<std::string> found;
    for (const auto& name : listedNames(folder).value_or(std::vector<std::string>{}))
        if (auto path = isOldPartialDownload(name, folder, now)) found.push_back(std::move(*path));
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> Cleanup::isOldPartialDownload(const std::string& name, const std::string& folder,
                                                         Date now) {
    // The name is tested before the disk is asked, so ordinary downloads cost no `lstat`.
    if (!partialDownloadExtensions().contains(extensionLowercased(name))) return std::nullopt;
    std::string full = folder + "/" + name;
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) return std::nullopt;
    // A folder ending in ".download" counts like a file.
    if (!(modificationDate(status) < now.adding(-partialDownloadAge))) return std::nullopt;
    return full;
}

// Tries the standard place on Apple silicon first, then the one on Intel Macs; the first that can
// be executed wins.
std::optional<std::string> Cleanup::brewPath() {
    for (const char* usual : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"})
        if (std::string path = ToolPaths::path(usual); isExecutableFile(path)) return path;
    return std::nullopt;
}

// `-n` makes this a dry run. The other arguments are those of the real removal in
// `removeSystemItem`, so the preview follows the same rules. Automatic updates are turned off so
// that asking for a list does not update Homebrew, and hints are silenced to keep the output
// short.
std::optional<Cleanup::Estimate> Cleanup::homebrewEstimate() {
    const auto brew = brewPath();
    if (!brew) return std::nullopt;
    std::vector<uint8_t> output;
    if (runTool(*brew, {"cleanup", "--prune=all", "-n"}, &output,
                {{"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"HOMEBREW_NO_ENV_HINTS", "1"}}))
        return std::nullopt;
    return parseHomebrewPreview(
        decodingUTF8(std::string_view(reinterpret_cast<const char*>(output.data()), output.size())));
}

// Takes the paths from the lines with the prefix and the size from the summary. Without any path
// there is no estimate, whatever size the text names.
std::optional<Cleanup::Estimate> Cleanup::parseHomebrewPreview(std::string_view text) {
    Estimate estimate;
    for (const auto line : splitDroppingEmpty(text, '\n')) {
        if (!line.starts_with(previewLinePrefix)) continue;
        std::string_view rest = line.substr(previewLinePrefix.size());
        // Cuts off the size note: "Would remove: /x/foo.tar.gz (12.3MB)" leaves "/x/foo.tar.gz".
        if (const auto cut = rest.find(" ("); cut != std::string_view::npos) rest = rest.substr(0, cut);
        estimate.paths.emplace_back(rest);
    }
    if (estimate.paths.empty()) return std::nullopt;
    static const Pattern size(R"(approximately ([\d.]+)([KMGT]?B))");
    size.forEachMatch(text, [&](const Pattern::Groups& groups) {
        const std::string_view number = groups.at(1).value_or("");
        const std::string_view unit = groups.at(2).value_or("");
        double value = 0;
        // The number must read whole: "1.2.3" is no size at all.
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || end != number.data() + number.size()) value = 0;
        // Units are decimal: "approximately 1.5GB" gives 1.5 × 1e9, or 1500000000 bytes. A plain
        // "B" multiplies by 1.
        const double multiplier = unit == "TB" ? 1e12 : unit == "GB" ? 1e9 : unit == "MB" ? 1e6 : unit == "KB" ? 1e3 : 1;
        estimate.bytes = truncateToInt64(value * multiplier);
        return false;
    });
    return estimate;
}

}  // namespace norvo
