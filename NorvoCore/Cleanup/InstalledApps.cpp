/*
 * Builds the list of application bundles found in a set of folders, and answers which of them a
 * typed text means and which processes run from them. A listing takes one reading of the process
 * table, gathers candidate paths root by root, turns each into an App from its property list and
 * metadata, then measures on request and sorts. Lookup by text works on a list the caller already
 * holds and reads nothing from disk. Running state and process ids come from the same walk over
 * the caller's own processes, so both judge a bundle alike.
 */
#include "NorvoCore/Cleanup/InstalledApps.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Workload/DiskReport.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo::Uninstall {
namespace {

constexpr std::string_view appSuffix = ".app";

// A link is what has a destination to read.
bool isLink(const std::string& path) {
    // One byte is enough: readlink cuts a longer destination short without failing, and gives -1
    // for a path that is no link or does not exist.
    char target[1];
    return ::readlink(path.c_str(), target, sizeof target) >= 0;
}

std::vector<std::string> entryNames(const std::string& folder) {
    // A root that is missing or unreadable counts as empty, so the other roots are still listed.
    return listFolder(folder).value_or(std::vector<std::string>{});
}

std::string expandedRoot(const std::string& root, const std::string& home) {
    return root.starts_with('~') ? home + root.substr(1) : root;
}

std::optional<std::string> text(const Json& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The text without the extension of its last component ("Preview.app" → "Preview"); a name
// whose only dot leads it has none.
std::string withoutExtension(const std::string& text) {
    const auto slash = text.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = text.rfind('.');
    // The comparison also rejects a dot in an earlier folder: in "/a.b/Tool" the dot is at 2 and
    // the name starts at 5, so the text comes back whole.
    if (dot == std::string::npos || dot <= nameStart) return text;
    return text.substr(0, dot);
}

}  // namespace

const ProcessList& sharedProcesses() {
    // What is kept is the callable, not a table: each call through it asks ProcessTable again.
    static const ProcessList read = [] { return ProcessTable::shared().read(2); };
    return read;
}

std::vector<std::string> roots() {
    const char* listed = std::getenv("KSTNORVO_APP_ROOTS");
    // A variable that is set but empty means the defaults too; otherwise its entries replace them.
    // A leading tilde stays here and is expanded by installedApps against the home it is given.
    if (!listed || !*listed) return {"/Applications", "~/Applications"};
    std::vector<std::string> chosen;
    for (const auto item : splitDroppingEmpty(listed, ':')) chosen.emplace_back(item);
    return chosen;
}

std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    // The increment that takes an error code is used because ++ would throw. A failure midway
    // discards the names read so far, so a caller never takes part of a folder for the whole.
    for (; !error && it != end; it.increment(error)) names.push_back(it->path().filename().string());
    if (error) return std::nullopt;
    return names;
}

std::string home() {
    // The namespace is needed: a bare home() would call this function again without end. Trailing
    // slashes go because callers append "/" and a name.
    std::string folder = norvo::home();
    while (folder.ends_with('/')) folder.pop_back();
    return folder;
}

std::optional<App> App::read(const std::string& path, const std::set<std::string>& runningBundles,
                             AppMetadata& metadata) {
    App app;
    // A bundle without a readable property list is still returned, only without identifier and
    // version.
    if (const auto info = PropertyList::dictionary(path + "/Contents/Info.plist")) {
        app.bundleID = text(*info, "CFBundleIdentifier");
        if (app.bundleID && excludedBundleIDs().contains(*app.bundleID)) return std::nullopt;
        app.version = text(*info, "CFBundleShortVersionString");
    }
    app.name = replacingOccurrences(lastComponent(path), appSuffix, "");
    app.path = path;
    // Qualified because the member lastUsed hides the function of that name here.
    app.lastUsed = Uninstall::lastUsed(path, metadata);
    app.running = runningBundles.contains(path);
    return app;
}

std::vector<App> installedApps(bool measure, double timeout, const std::string& home,
                               const std::vector<std::string>& roots, const ProcessList& table,
                               const Measurer& measurer, AppMetadata& metadata) {
    const auto running = runningBundlePaths(table);
    std::vector<std::string> candidates;
    for (const auto& root : roots) {
        const std::string folder = expandedRoot(root, home);
        for (const auto& name : entryNames(folder)) {
            if (name.starts_with('.')) continue;
            const std::string path = folder + "/" + name;
            if (!isFolder(path) || isLink(path)) continue;
            if (name.ends_with(appSuffix)) {
                // A bundle is taken whole; apps nested inside it are not candidates.
                candidates.push_back(path);
                continue;
            }
            // One level down only; hidden names count here.
            for (const auto& inner : entryNames(path)) {
                const std::string innerPath = path + "/" + inner;
                if (inner.ends_with(appSuffix) && isFolder(innerPath) && !isLink(innerPath))
                    candidates.push_back(innerPath);
            }
        }
    }

    std::vector<App> apps;
    for (const auto& path : candidates)
        if (auto app = App::read(path, running, metadata)) apps.push_back(std::move(*app));
    if (measure) measureApps(apps, timeout, measurer);
    // Measuring has to come first, since size is the leading key. Unmeasured apps count as 0
    // bytes, so a listing without measurement is ordered by name alone.
    std::stable_sort(apps.begin(), apps.end(), [](const App& a, const App& b) {
        const int64_t sizeA = a.bytes.value_or(0), sizeB = b.bytes.value_or(0);
        if (sizeA != sizeB) return sizeA > sizeB;
        return a.name < b.name;  // byte order of UTF-8 is code-point order
    });
    return apps;
}

std::optional<Date> lastUsed(const std::string& path, AppMetadata& metadata) {
    return metadata.lastUsed(path);
}

std::vector<std::optional<int64_t>> measureBytes(const std::vector<std::string>& paths, double timeout,
                                                 const Measurer& measurer) {
    std::vector<std::optional<int64_t>> slots(paths.size());
    std::mutex lock;
    // The measurer runs before the lock is taken, so slow measurements do not wait for each other.
    // Each result goes to the slot of its path's index, whatever order they finish in.
    concurrentPerform(paths.size(), [&](std::size_t index) {
        const auto kibibytes = measurer(paths[index], timeout);
        constexpr int64_t most = std::numeric_limits<int64_t>::max() / 1024;
        const std::lock_guard hold(lock);
        // Clamping before multiplying keeps the product within 64 bits: 3 becomes 3072, and
        // anything above 9007199254740991 is held at that. A failed measurement leaves its slot
        // empty, which differs from a size of 0.
        if (kibibytes) slots[index] = std::clamp(*kibibytes, -most, most) * 1024;
    });
    return slots;
}

void measureApps(std::vector<App>& apps, double timeout, const Measurer& measurer) {
    std::vector<std::string> paths;
    paths.reserve(apps.size());
    for (const auto& app : apps) paths.push_back(app.path);
    const auto sizes = measureBytes(paths, timeout, measurer);
    for (std::size_t index = 0; index < apps.size(); ++index) apps[index].bytes = sizes[index];
}

std::optional<App> find(const std::string& text, const std::vector<App>& apps) {
    // Only spaces and tabs count: a line break typed into a search stays part of it.
    const std::string typed(trimmed(text, " \t"));
    const std::string typedLower = lowercased(typed);
    std::vector<const App*> found;
    for (const auto& app : apps)
        if (app.path == typed || (app.bundleID && lowercased(*app.bundleID) == typedLower)) found.push_back(&app);
    // Only a single match is an answer; with two copies of one identifier the choice is left to
    // the names.
    if (found.size() == 1) return *found.front();

    // Several apps of one identifier fall through to their names as well.
    const std::string bareLower = lowercased(withoutExtension(typed));
    found.clear();
    for (const auto& app : apps) {
        const std::string name = lowercased(app.name);
        // Both forms are needed: "Preview.app" matches the name "Preview" only without its
        // extension, while "Tool 1.2" would lose its ".2" and matches only as typed.
        if (name == typedLower || name == bareLower) found.push_back(&app);
    }
    if (found.size() == 1) return *found.front();
    return std::nullopt;
}

namespace {

// Each process of the calling user with a known executable, with the bundle it runs from.
template <class Visit>
void eachOwnBundle(const ProcessList& table, Visit&& visit) {
    const uid_t caller = ::getuid();
    for (const auto& [pid, process] : table()) {
        if (process.uid != caller || process.path.empty()) continue;
        if (const auto bundle = ProcessTable::outermostBundle(process.path)) visit(pid, *bundle);
    }
}

}  // namespace

std::set<std::string> runningBundlePaths(const ProcessList& table) {
    std::set<std::string> bundles;
    eachOwnBundle(table, [&](int32_t, const std::string& bundle) { bundles.insert(bundle); });
    return bundles;
}

std::vector<int32_t> processes(const std::string& bundlePath, const ProcessList& table) {
    std::vector<int32_t> pids;
    eachOwnBundle(table, [&](int32_t pid, const std::string& bundle) {
        // Compared as exact text, so the path must be spelled as the process table gives it,
        // without a trailing slash.
        if (bundle == bundlePath) pids.push_back(pid);
    });
    return pids;
}

}  // namespace norvo::Uninstall
