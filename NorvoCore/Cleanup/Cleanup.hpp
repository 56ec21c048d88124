// The clean-up: what can be deleted to free disk space, found, described and checked before
// anything is touched. This header holds the shared records, the fixed catalogue of developer
// caches, the rows of the dynamic items and the checks every source of items shares; the
// sources live in Cleanup*.cpp beside it (the tool runner, the dynamic finders, the
// simulator runtimes and device symbols).
#pragma once
#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/Trash.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct Cleanup {
    // How an item is removed.
    enum class Removal {
        contents,  // every entry inside each path goes; the folder itself stays
        remove,    // each path is deleted (raw text "delete")
        trash,     // each path is moved to the Trash
        command,   // a tool does the removal; the paths are only for measuring
        admin,     // needs the administrator password; refused unless the caller allows it
    };

    // One entry of the clean-up list. Identity: id.
    struct Item {
        std::string id;
        std::string title;
        std::string titleRu;
        std::vector<std::string> paths;  // absolute, home already expanded
        std::optional<int64_t> bytes;    // absent when not measured or every measurement failed
        Removal removal = Removal::contents;
        std::string after;
        std::string afterRu;
        bool recommended = false;
        std::optional<std::string> skipped;  // why it must not be removed now (a busy program)
        std::optional<std::string> skippedRu;
        std::optional<std::string> command;  // a Terminal command the owner can run instead

        NORVO_CODING(Item, id, title, titleRu, paths, bytes, removal, after, afterRu, recommended, skipped, skippedRu,
                     command)
        friend bool operator==(const Item&, const Item&) = default;
    };

    // One row of a catalogue before it is looked at on disk.
    struct Target {
        std::string id;
        std::string title;
        std::string titleRu;
        std::vector<std::string> folders;  // may begin with "~"
        Removal removal = Removal::contents;
        std::string after;
        std::string afterRu;
        bool recommended = false;
        std::set<std::string> busy;  // a running process of one of these names makes the item busy
    };

    // ---- Catalogue (built once, on first use) -----------------------------------------------
    static const std::set<std::string>& buildToolNames();
    static const std::set<std::string>& simulatorNames();
    // The eleven developer caches.
    static const std::vector<Target>& targets();
    // The rows of "unavailable-simulators", "installers" and "project-build-folders", in that
    // order, without folders: their paths are found by the dynamic finders below.
    static const std::vector<Target>& dynamicTargets();
    // Searched for build folders when the configuration names no project roots.
    static const std::vector<std::string>& defaultProjectRoots();
    // The owner's own folders ("~/Desktop", "~/Documents", "~/Downloads").
    static const std::vector<std::string>& protectedFolders();
    static const std::vector<std::string>& fixedIDs();
    // The ids of the system catalogue.
    static const std::vector<std::string>& systemIDs();
    // The three dynamic ids followed by systemIDs().
    static const std::vector<std::string>& dynamicIDs();

    // ---- Checks shared by every source of items -------------------------------------------
    // The names of all running processes; one that cannot be read does not count.
    static std::set<std::string> runningNames();
    static std::set<std::string> runningNames(const ProcessTable& table);
    // The item of a target with the given paths, no size, and the reason it is busy when a
    // program of its busy set runs (the first such name in code-point order).
    static Item busyReason(const Target& target, const std::vector<std::string>& paths,
                           const std::set<std::string>& running);
    // Whether the clean-up may touch the path: below the home folder, more than a single
    // character under it, existing, and reached through no link.
    static bool isSafePath(std::string_view path, std::string_view homeFolder = home());
    // The path (home-expanded, compared unchanged) is a protected folder or lies inside one.
    static bool isInProtectedFolder(std::string_view path, std::string_view homeFolder = home());

    // ---- Tool runner ------------------------------------------------------------------------
    static constexpr double toolDeadline = 120;
    static constexpr double toolPollInterval = 0.05;
    static constexpr double toolTerminateGrace = 0.5;
    // Runs the executable at `path` (no search, no shell) in a process group of its own, with
    // standard output captured, standard error discarded and standard input inherited. A
    // non-empty `environment` is added to (and wins over) the caller's. Nothing on success,
    // else the text of the failure: "<path> did not start", "<path> <arguments> failed
    // (<status>)" (a signal death is 128 + the signal; the output is still delivered) or
    // "<path> <arguments> timed out" (the whole group was terminated, then killed; the output
    // is dropped).
    static std::optional<std::string> runTool(const std::string& path, const std::vector<std::string>& arguments,
                                              std::vector<uint8_t>* output = nullptr,
                                              const std::map<std::string, std::string>& environment = {},
                                              double deadline = toolDeadline);

    // ---- Dynamic items ----------------------------------------------------------------------
    static constexpr double installerAge = 86'400;
    static constexpr double projectIdleAge = 604'800;
    static constexpr int deepestWalkLevel = 5;
    static const std::set<std::string>& installerExtensions();
    // Device folders of simulators whose OS version is no longer installed, as the
    // simulator control tool lists them.
    static std::vector<std::string> unavailableSimulators();
    // Installer files in Downloads and Desktop unchanged for at least a day, ascending.
    static std::vector<std::string> oldInstallers(Date now);
    // Dependency and build folders of projects unchanged for at least a week, ascending.
    static std::vector<std::string> projectBuildFolders(const std::vector<std::string>& roots, Date now);
    static std::vector<std::string> installersIn(const std::string& folder, Date now);
    static std::optional<std::string> isOldInstaller(const std::string& name, const std::string& folder, Date now);
    static void findBuildFolders(const std::string& folder, int level, Date now, std::vector<std::string>& found);
    // The latest modification of the folder and its direct entries; the distant past when
    // none can be read.
    static Date latestChange(const std::string& folder);

    // ---- Simulator runtimes and device symbols ----------------------------------------------
    // One runtime as the simulator service describes it.
    struct RuntimeInfo {
        std::string id;        // what deletes it
        std::string runtime;   // what simulator devices refer to; "" when not given
        std::string platform;  // last "."-separated part of the platform identifier
        std::string version;
        int64_t bytes = 0;
        std::optional<Date> used;  // last use; absent when not given or unreadable
        bool deletable = false;

        using DateReader = std::function<std::optional<Date>(std::string_view)>;
        // An entry of the runtime list under its key; nothing without a textual "version".
        static std::optional<RuntimeInfo> read(const std::string& key, const Json& entry,
                                               const DateReader& reader = Date::fromISO8601);
        friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
    };

    // One runtime offered for removal; the label ends with " · " and the id.
    struct Runtime {
        std::string id;
        std::string label;
        int64_t bytes = 0;
        friend bool operator==(const Runtime&, const Runtime&) = default;
    };

    static constexpr double runtimeIdleAge = 2'592'000;
    static constexpr std::size_t keptDeviceSupportKeys = 2;
    static const std::vector<std::string>& deviceSupportFolders();

    // Runtimes offered for removal, ascending by label, as the simulator control tool
    // reports them and the devices that use them.
    static std::vector<Runtime> simulatorRuntimes(Date now);
    static std::string runtimeGroupKey(const RuntimeInfo& info);
    static std::vector<Runtime> oldRuntimes(const std::vector<RuntimeInfo>& infos, const std::set<std::string>& inUse,
                                            Date now);
    // Device-symbol folders beyond the two newest versions of each platform, ascending.
    static std::vector<std::string> deviceSupport();
    // The numbers of the first version in the text ("iPhone14,2 17.2 (21C62)" gives 17, 2).
    static std::optional<std::vector<int64_t>> versionNumbers(std::string_view text);
    static bool isNewerVersion(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

    // ---- System catalogue -------------------------------------------------------------------
    // Paths a tool reported together with the size it says their removal frees.
    struct Estimate {
        std::vector<std::string> paths;
        int64_t bytes = 0;
        friend bool operator==(const Estimate&, const Estimate&) = default;
    };

    static constexpr double tempFileAge = 259'200;
    static constexpr double logAge = 2'592'000;
    static constexpr double partialDownloadAge = 86'400;
    static constexpr std::size_t entriesLookedAt = 500;
    static constexpr int tempFolderDepth = 2;
    static constexpr int deepestLogLevel = 4;
    static constexpr std::size_t mostLogFiles = 5'000;
    static constexpr double processTableDeadline = 2;
    // The eight rows without folders: their paths are found by the rules below.
    static const std::vector<Target>& systemTargets();
    static const std::set<std::string>& partialDownloadExtensions();

    // The items of the system catalogue that found something, in catalogue order.
    static std::vector<Item> systemItems(const std::set<std::string>& running,
                                         const std::vector<std::string>& processPaths, bool userFolders, Date now);
    // Executable paths of the current user's processes (order of no consequence).
    static std::vector<std::string> userProcessPaths();
    // One of the paths is `path` or lies below it.
    static bool isInUse(const std::string& path, const std::vector<std::string>& processPaths);
    // The user's temporary folder, links resolved: "$TMPDIR" when set and not empty, else
    // "/tmp"; nothing when it cannot be resolved. It is `shared` by the folder itself, however
    // it was named: its real path is "/tmp" or "/var/tmp" (or where those lead), or others may
    // write it and it has the sticky bit.
    struct TemporaryFolder {
        std::string path;
        bool shared = false;  // every user and service leaves entries there
        friend bool operator==(const TemporaryFolder&, const TemporaryFolder&) = default;
    };
    static std::optional<TemporaryFolder> temporaryFolder();
    // The user's own entries of the temporary folder unchanged for more than three days and
    // not in use, ascending. Root gets none of a shared folder: its entries there belong to
    // the system's services as much as to root.
    static std::vector<std::string> tempFiles(Date now, const std::vector<std::string>& processPaths);
    static std::vector<std::string> tempFiles(Date now, const std::vector<std::string>& processPaths,
                                              const std::optional<TemporaryFolder>& folder);
    // The latest modification of the path and of what lies `depth` levels below it (the
    // first 500 names of each listing); the distant past when nothing can be read.
    static Date newestChange(const std::string& path, int depth);
    // Regular files in "~/Library/Logs" (levels 1 to 4) unchanged for more than 30 days,
    // at most 5,000, ascending.
    static std::vector<std::string> oldLogs(Date now);
    // Unfinished downloads in "~/Downloads" older than a day, ascending.
    static std::vector<std::string> partialDownloads(Date now);
    static std::optional<std::string> isOldPartialDownload(const std::string& name, const std::string& folder,
                                                           Date now);
    // The Homebrew executable, the Apple-silicon location first.
    static std::optional<std::string> brewPath();
    // What "brew cleanup" would remove and free; nothing when it names no path or fails.
    static std::optional<Estimate> homebrewEstimate();
    // The paths and size of a preview's output.
    static std::optional<Estimate> parseHomebrewPreview(std::string_view text);

    // ---- Old versions of apps and tools -----------------------------------------------------
    // Tools that update themselves keep each version in a folder named by its number; apps
    // end up installed more than once. Only folders and bundles no process of the owner runs
    // from (an executable below them) are offered.
    static constexpr int deepestVersionDepth = 2;  // the root is depth 0
    static constexpr std::size_t versionFoldersNeeded = 2;
    // Bounds only measuring, which the app rule switches off.
    static constexpr double appListingTimeout = 20;
    // A whole folder name: an optional "v", two to four dot-separated numbers and an optional
    // suffix after one of "-", "+", ".", "_".
    static constexpr std::string_view versionFolderPattern = R"(^v?\d+(\.\d+){1,3}([-+._][\w.]+)?$)";
    // Searched in this order; "~" stands for the home folder.
    static const std::vector<std::string>& toolVersionRoots();
    // Folder names never searched (exact, case-sensitive).
    static const std::set<std::string>& toolVersionSkipNames();
    // Version folders below the tool roots other than the newest of their folder and those in
    // use, ascending.
    static std::vector<std::string> oldToolVersions(const std::vector<std::string>& processPaths);
    // Appends to `result` the old version folders found in `folder` (at `depth`) or, when it
    // holds fewer than two, below it down to the deepest depth.
    static void findVersionFolders(const std::string& folder, int depth, std::vector<std::string>& result,
                                   const std::vector<std::string>& processPaths,
                                   const std::set<std::string>& skipNames);
    // App bundles older than another copy of the same app that are neither running nor in
    // use, ascending. The user's Downloads and Desktop are searched only with `userFolders`.
    static std::vector<std::string> oldAppVersions(bool userFolders, const std::vector<std::string>& processPaths);
    // The apps of each bundle identifier, in input order; apps without one are left out.
    static std::map<std::string, std::vector<Uninstall::App>> appsByBundleID(const std::vector<Uninstall::App>& apps);

    // ---- Downloaded simulator images --------------------------------------------------------
    // One runtime image the system downloaded, as found on disk. Equal when all fields are.
    struct DownloadedImage {
        std::string path;      // the asset folder
        std::string platform;  // "iOS", "tvOS", "watchOS", "visionOS" or the kind's own word
        std::string build;
        std::string version;  // "?" when the properties name none
        Date modified;        // the latest of the folder and its disk-image files
        friend bool operator==(const DownloadedImage&, const DownloadedImage&) = default;
    };

    // One runtime the simulator control tool knows.
    struct RegisteredRuntime {
        std::string build;
        std::string path;   // "" when not given
        std::string state;  // "" when not given
        friend bool operator==(const RegisteredRuntime&, const RegisteredRuntime&) = default;
    };

    // Images whose runtime is installed and ready, and the ones that can be downloaded again.
    struct ClassifiedImages {
        std::vector<DownloadedImage> installed;
        std::vector<DownloadedImage> spare;
        friend bool operator==(const ClassifiedImages&, const ClassifiedImages&) = default;
    };

    // Where the system keeps downloaded simulator runtimes.
    static constexpr std::string_view imageRoot = "/System/Library/AssetsV2";
    // An image younger than this may still be in the middle of being installed.
    static constexpr double imageSettleAge = 3'600;

    // The items "simulator-images-installed" and "simulator-images-spare" (those that are not
    // empty, in that order). Images and runtimes are looked up when not given; no items when
    // the runtimes cannot be had.
    static std::vector<Item> simulatorImages(const std::set<std::string>& running, Date now,
                                             std::string_view root = imageRoot,
                                             const std::optional<std::vector<RegisteredRuntime>>& runtimes = {},
                                             const std::optional<std::vector<DownloadedImage>>& images = {});
    // Removes downloaded image folders below `root` with the administrator's consent; every
    // path that is not such a folder is refused. The texts of every failure, in order.
    static std::vector<std::string> removeSimulatorImages(const std::vector<std::string>& paths,
                                                          std::string_view root = imageRoot);
    // The images below `root` that carry a disk image and a build, in name order.
    static std::vector<DownloadedImage> downloadedImages(std::string_view root = imageRoot);
    // The path is an asset folder of a simulator-runtime kind directly below `root`, and a
    // folder itself (not a link to one).
    static bool isDownloadedImage(std::string_view path, std::string_view root = imageRoot);
    // The platform of a kind folder ("com_apple_MobileAsset_xrOSSimulatorRuntime" gives
    // "visionOS").
    static std::string imagePlatform(std::string_view kindFolder);
    // The runtimes the simulator control tool lists; nothing when it is missing, fails or
    // answers something else.
    static std::optional<std::vector<RegisteredRuntime>> registeredRuntimes();
    static std::optional<std::vector<RegisteredRuntime>> parseRegisteredRuntimes(std::string_view json);
    static ClassifiedImages classifyImages(const std::vector<DownloadedImage>& images,
                                           const std::vector<RegisteredRuntime>& runtimes, Date now);
    // "sudo rm -rf -- " and each path in single quotes, for the owner to run in Terminal.
    static std::string terminalCommand(const std::vector<std::string>& paths);

    // ---- Clean-up item list -----------------------------------------------------------------
    // Measured items smaller than this are not offered (20 MiB).
    static constexpr int64_t smallItemFloor = 20'971'520;
    // Items of more paths than this are measured one path after the other, before the rest.
    static constexpr std::size_t mostPathsMeasuredTogether = 50;
    static constexpr double serialMeasureDeadline = 20;
    // A path's size in KiB within a deadline; by default `du` (DiskReport::measureKB).
    using Measurer = Uninstall::Measurer;

    // Everything that can be cleaned now, measured, without items under the floor, largest
    // first (an unmeasured one counts as 0; equal sizes keep catalogue, dynamic, system
    // order). `projectRoots` replace the default roots when given, even when empty; without
    // `userFolders` roots inside the owner's own folders are dropped and old installers are
    // not looked for. `timeout` bounds each measurement of the parallel pass.
    static std::vector<Item> items(const std::optional<std::vector<std::string>>& projectRoots, bool userFolders,
                                   double timeout, const Measurer& measurer = DiskReport::measurer(),
                                   ProcessTable& table = ProcessTable::shared());
    // The list the front ends show: `items` with the configured project roots.
    static std::vector<Item> preview(const NorvoConfig& config, double timeout, bool userFolders,
                                     const Measurer& measurer = DiskReport::measurer(),
                                     ProcessTable& table = ProcessTable::shared());
    // Fills in the sizes still absent: items of many paths path by path (folders through the
    // measurer with 20 s each, files by their allocated blocks), then every remaining path of
    // every item at once with `timeout` each. An item none of whose paths could be measured
    // stays unmeasured.
    static void measure(std::vector<Item>& items, double timeout, const Measurer& measurer = DiskReport::measurer());
    // Executable paths of the current user's processes in the table.
    static std::vector<std::string> userProcessPaths(ProcessTable& table);

    // ---- Removal of system items ------------------------------------------------------------
    // Removes an item that its own path removal cannot: Homebrew's old files, simulator
    // runtimes, downloaded simulator images, temporary files (only the user's own entries
    // inside the user's real temporary folder, as `tempFiles` offers them) and old app copies
    // (to `trash`). The texts of every failure, in order;
    // nothing when the item is not one of these six and its paths are for the caller.
    static std::optional<std::vector<std::string>> removeSystemItem(const Item& item, Trash& trash = Trash::shared());

    // ---- Clean-up run -----------------------------------------------------------------------
    struct Result {
        std::vector<std::string> cleaned;            // ids processed, in order (also with errors)
        std::map<std::string, std::string> skipped;  // id → why it was not processed
        int64_t freedBytes = 0;                      // growth of the free space of "/"; never negative
        std::vector<std::string> errors;             // at most five per item, in order

        NORVO_CODING(Result, cleaned, skipped, freedBytes, errors)
        friend bool operator==(const Result&, const Result&) = default;
    };

    static constexpr std::size_t errorsKeptPerItem = 5;
    static constexpr double runMeasureDeadline = 60;

    // The space of "/" available to the owner, in bytes; 0 when it cannot be read.
    static int64_t freeBytes();
    // Cleans the items of a freshly built list whose ids are given (each once): busy items
    // and, without `allowAdmin`, admin items are skipped; every path is removed through the
    // path guard from the home folder (or by the item's own removal), and with `logActions`
    // one "cleanup" entry per processed item goes to the action log of `store`.
    static Result run(const std::vector<std::string>& ids, const std::string& actor, const std::string& detail,
                      const NorvoConfig& config, bool logActions, bool allowAdmin,
                      const Measurer& measurer = DiskReport::measurer(), ProcessTable& table = ProcessTable::shared(),
                      Trash& trash = Trash::shared(), const std::filesystem::path& store = NorvoStore::root());
    // The run's work on a list already built (ids it does not hold are "nothing to clean").
    static Result clean(const std::vector<Item>& list, const std::vector<std::string>& ids, const std::string& actor,
                        const std::string& detail, bool logActions, bool allowAdmin, Trash& trash = Trash::shared(),
                        const std::filesystem::path& store = NorvoStore::root());
};

constexpr RawTable<Cleanup::Removal, 5> rawValues(Cleanup::Removal) {
    using Removal = Cleanup::Removal;
    return {{{Removal::contents, "contents"},
             {Removal::remove, "delete"},
             {Removal::trash, "trash"},
             {Removal::command, "command"},
             {Removal::admin, "admin"}}};
}

}  // namespace norvo
