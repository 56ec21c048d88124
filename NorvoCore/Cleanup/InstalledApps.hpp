// The apps installed in the applications folders of the machine and of the user: what the
// uninstaller and the update checker need to know of each, one app found by what a person or
// an agent typed, and the processes of an app. Everything here only reads.
//
// An app is a folder "<Name>.app" holding "Contents/Info.plist".
#pragma once
#include "NorvoCore/Disks/ExcludedApps.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Platform/AppMetadata.hpp"
#include "NorvoCore/Workload/DiskReport.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo::Uninstall {

// A read of the process table. The default reads the shared table with a 2-second deadline.
using ProcessList = std::function<std::map<int32_t, ProcessReading>()>;
const ProcessList& sharedProcesses();

// The size of a path in KiB, given a time limit in seconds; none when it could not be measured.
// The default runs `du` (DiskReport::measureKB).
using Measurer = DiskReport::Measurer;

// Identity: path.
struct App {
    std::string name;  // the bundle's last path component with every ".app" in it removed
    std::string path;  // as built from its root, without a trailing "/"
    std::optional<std::string> bundleID;
    std::optional<std::string> version;
    std::optional<int64_t> bytes;  // KiB from `du -sk` × 1024; absent until measured or when measuring failed
    std::optional<Date> lastUsed;
    bool running = false;  // a process of the calling user runs from inside the bundle

    const std::string& id() const { return path; }
    friend bool operator==(const App&, const App&) = default;

    // The app of the bundle at `path` (bytes absent); none when its bundle identifier is
    // excluded. An unreadable Info.plist leaves identifier and version absent.
    static std::optional<App> read(const std::string& path, const std::set<std::string>& runningBundles,
                                   AppMetadata& metadata = AppMetadata::shared());

    NORVO_CODING(App, name, path, bundleID, version, bytes, lastUsed, running)
};

// The application folders: "/Applications" and "~/Applications", in this order; "~" stands for
// the home folder. KSTNORVO_APP_ROOTS, when set and not empty, replaces them with its
// colon-separated list.
std::vector<std::string> roots();

// The names of a folder's entries, in the order the system gives them; none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);

// The current user's home folder without a trailing "/": the `home` of this subsystem.
std::string home();

// Every app in the roots ("~" expanded with `home`) and in their folders one level down,
// by size (largest first, absent counting 0), then by name in code-point order. A root
// that cannot be listed contributes nothing. With `measure`, each size is measured with its
// own `timeout`.
std::vector<App> installedApps(bool measure, double timeout, const std::string& home,
                               const std::vector<std::string>& roots,
                               const ProcessList& table = sharedProcesses(),
                               const Measurer& measurer = DiskReport::measurer(),
                               AppMetadata& metadata = AppMetadata::shared());

// When the bundle was last used; none when unknown.
std::optional<Date> lastUsed(const std::string& path, AppMetadata& metadata = AppMetadata::shared());

// Measures every app at once, each with the whole `timeout`, and sets its `bytes`: absent
// when its measurement gave nothing, even when it held a size before.
void measureApps(std::vector<App>& apps, double timeout, const Measurer& measurer = DiskReport::measurer());

// The sizes in bytes (KiB × 1024) of the paths, measured at once, each with the whole `timeout`;
// none where a measurement gave nothing.
std::vector<std::optional<int64_t>> measureBytes(const std::vector<std::string>& paths, double timeout,
                                                 const Measurer& measurer = DiskReport::measurer());

// The one app that `text` names (spaces and tabs at both ends ignored): by exact path or by
// bundle identifier ignoring case, else by name ignoring case, with or without its extension
// ("Preview.app" finds Preview). None when no app or several match.
std::optional<App> find(const std::string& text, const std::vector<App>& apps);

// The bundles that processes of the calling user run from.
std::set<std::string> runningBundlePaths(const ProcessList& table = sharedProcesses());

// The calling user's processes that run from inside the bundle at exactly `bundlePath`, in
// the table's order.
std::vector<int32_t> processes(const std::string& bundlePath, const ProcessList& table = sharedProcesses());

}  // namespace norvo::Uninstall
