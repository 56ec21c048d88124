// Where the space of a volume or folder went: the records of a disk-usage report, the
// volumes a scan can use, the rights it runs with and the progress another thread follows.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <climits>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct DiskUsage {
    // The node for what no scanned folder accounts for.
    static constexpr std::string_view remainderName = "macOS, system and not counted";

    // How safe it is to free a folder; ordered from the least to the greatest caution.
    enum class Safety { safe, review, keep };

    // Why a folder was not counted.
    enum class Lock {
        privacy,   // protected by the system's privacy rules, and the scan had no right to it
        noAccess,  // unreadable, or a scanned path produced nothing
    };

    // The one thing a front end may offer for an advice item. Coded as an object with
    // exactly one key, the case's name; the cases with a payload hold it under "_0".
    struct Action {
        enum class Case { cleanup, uninstall, reveal, settings, none };

        Case which = Case::none;
        std::string payload;  // the path or settings address; empty for cleanup and none

        static Action cleanup() { return {Case::cleanup, {}}; }
        static Action uninstall(std::string path) { return {Case::uninstall, std::move(path)}; }
        static Action reveal(std::string path) { return {Case::reveal, std::move(path)}; }
        static Action settings(std::string address) { return {Case::settings, std::move(address)}; }
        static Action none() { return {Case::none, {}}; }

        bool hasPayload() const { return which == Case::uninstall || which == Case::reveal || which == Case::settings; }

        Json toJson() const;
        // The action, or why the object is not one.
        static std::expected<Action, std::string> fromJson(const Json& json);

        bool operator==(const Action&) const = default;
    };

    // One mounted volume.
    struct Volume {
        std::string path;  // mount point, "/" for the startup volume
        std::string name;
        int64_t totalBytes = 0;
        int64_t freeBytes = 0;       // the larger of the space for important use and the plainly available space
        int64_t purgeableBytes = 0;  // freeBytes minus the plainly available space, never below 0
        bool isStartup = false;
        bool isInternal = false;
        std::string format;  // the file system's description, or empty

        bool operator==(const Volume&) const = default;
        NORVO_CODING(Volume, path, name, totalBytes, freeBytes, purgeableBytes, isStartup, isInternal, format)
    };

    // The longest path of a folder that a report names: the longest the system takes (PATH_MAX
    // counts the terminating NUL).
    //
    // The scanner folds every folder with a longer path into its deepest ancestor whose path
    // fits: what was counted below it stays in that ancestor's `bytes`, `files` and
    // `recentBytes`, it is neither among the children nor in `skipped`, and that ancestor is
    // marked `folded`. Each level of the tree adds at least two bytes ("/" and a name) to the
    // path, so a report's tree is at most PATH_MAX / 2 levels deep, and its JSON (two levels
    // for each folder) stays within what the store's coders write and read
    // (`maxRecordJsonDepth`): every report the scanner makes can be stored and read back.
    // Reports stored before keep their form and read as they were.
    static constexpr std::size_t longestPath = PATH_MAX - 1;

    // One folder (or one synthetic entry) of the size tree.
    struct Node {
        std::string name;
        std::string path;
        int64_t bytes = 0;  // allocated bytes of everything counted below it
        int64_t files = 0;  // counted entries below it that are not folders
        std::vector<Node> children;
        std::optional<Lock> lock;  // why it was not counted
        bool isFolder = true;
        int64_t recentBytes = 0;  // the part of bytes changed within the last 7 days
        // True when folders below it lie deeper than a report names (`longestPath`), folded
        // into it; absent otherwise, and left out of the JSON then.
        std::optional<bool> folded;

        bool operator==(const Node&) const = default;
        static constexpr auto codingFields() {
            using N = Node;
            return std::make_tuple(field("name", &N::name), field("path", &N::path), field("bytes", &N::bytes),
                                   field("files", &N::files), field("children", &N::children),
                                   field("lock", &N::lock), field("isFolder", &N::isFolder),
                                   field("recentBytes", &N::recentBytes),
                                   field("folded", &N::folded, FieldRule::trueOnly));
        }
    };

    struct BigFile {
        std::string path;
        int64_t bytes = 0;
        std::optional<Date> modified;  // to the whole second

        bool operator==(const BigFile&) const = default;
        NORVO_CODING(BigFile, path, bytes, modified)
    };

    // What a known folder is and how to free it.
    struct Kind {
        Safety safety = Safety::review;
        std::string what;
        std::string whatRu;
        std::string how;
        std::string howRu;
        Action action;

        // The `what` texts that describe a class of folders rather than one known folder.
        // Built once, on first use.
        static const std::set<std::string>& genericLabels();
        // `what` names the folder itself ("Mail"), so a front end may show it in place of
        // the folder's own name.
        bool namesItself() const;

        bool operator==(const Kind&) const = default;
        NORVO_CODING(Kind, safety, what, whatRu, how, howRu, action)
    };

    struct Advice {
        std::string path;
        std::string name;
        int64_t bytes = 0;
        Kind kind;

        bool operator==(const Advice&) const = default;
        NORVO_CODING(Advice, path, name, bytes, kind)
    };

    // A folder that grew, by how much.
    struct Change {
        std::string path;
        std::string name;
        int64_t bytes = 0;

        bool operator==(const Change&) const = default;
        NORVO_CODING(Change, path, name, bytes)
    };

    // The result of one scan.
    struct Report {
        Volume volume;
        Node root;
        std::vector<BigFile> bigFiles;
        std::vector<Advice> advice;
        std::vector<Node> skipped;
        bool fullDiskAccess = false;
        Date date;
        double seconds = 0;
        bool complete = true;
        std::vector<Change> recent;
        std::optional<Date> recentSince;  // the snapshot `recent` was measured against
        std::string accessKey;

        bool operator==(const Report&) const = default;
        NORVO_CODING(Report, volume, root, bigFiles, advice, skipped, fullDiskAccess, date, seconds, complete, recent,
                     recentSince, accessKey)
    };

    // The rights a scan runs with.
    struct Access {
        bool fullDiskAccess = false;
        bool userFolders = false;        // the Desktop, Documents and Downloads folders may be read
        std::set<std::string> allowed;  // protected folders the owner allowed one by one

        // Names the set of folders a scan with these rights can see: "fda" or "-", then
        // "+user", then the allowed folders in plain text order joined by ",".
        std::string key() const;

        bool operator==(const Access&) const = default;
    };

    // The scanner's progress, shared by reference between the scanning thread and its
    // readers, which may cancel the scan. Every getter holds the lock for its one field.
    class Progress final {
    public:
        Progress() = default;
        Progress(const Progress&) = delete;
        Progress& operator=(const Progress&) = delete;

        int64_t bytes() const;
        int64_t files() const;
        std::string path() const;
        bool cancelled() const;
        // Once set, the flag stays set.
        void cancel();
        // The scanner's one write: the three counters together.
        void update(int64_t bytes, int64_t files, std::string path);

    private:
        mutable std::mutex lock_;
        int64_t bytes_ = 0;
        int64_t files_ = 0;
        std::string path_;
        bool cancelled_ = false;
    };

    // The mounted volumes a scan or a move can use, the startup volume first, the rest
    // by name in plain text order; empty when the system gives no list.
    static std::vector<Volume> volumes(SystemHost& host = SystemHost::live());
    // One listed volume, or nothing when it is not local, read-only or without capacity.
    static std::optional<Volume> volume(const SystemHost::VolumeEntry& entry);
    // The volume that holds `of`: the deepest other volume whose mount point it lies
    // under, else the startup volume.
    static std::optional<Volume> volume(std::string_view of, const std::vector<Volume>& in);
    // The current user's home folder.
    static std::string home();

    // ---- Scanner (DiskUsageScan.hpp) ----

    class Walker;
    // What a scan reads the machine through; tests replace each part.
    struct Scanning;

    // Measures where the space of a volume, or of the folder at `path`, went. `deadline`
    // counts seconds from the start of the scan; `home` is the user's home folder. It
    // never fails: every problem shows in the report.
    static Report scan(const std::optional<std::string>& path, const std::optional<Volume>& volume,
                       const Access& access, double deadline, Progress& progress, const std::string& home);
    static Report scan(const std::optional<std::string>& path, const std::optional<Volume>& volume,
                       const Access& access, double deadline, Progress& progress, const std::string& home,
                       const Scanning& scanning);

    // ---- Folder kinds ----

    // A folder of the home folder whose content is rebuilt or downloaded again.
    struct CacheFolder {
        std::string_view folder;  // below the home folder
        std::string_view what;
        std::string_view whatRu;
    };
    static std::span<const CacheFolder> developerCacheFolders();
    // Names of a project's build output, wherever it lies.
    static std::span<const std::string_view> buildFolderNames();
    // Extensions (lower case) of the kinds of files named after them.
    static std::span<const std::string_view> virtualDiskExtensions();
    static std::span<const std::string_view> appLibraryExtensions();
    static std::span<const std::string_view> installerExtensions();

    // What the folder or file at `of` is and how to free it; `home` is the user's home
    // folder without a trailing "/". Paths are compared as text; only an app bundle in an
    // applications folder is read (its "Contents/Info.plist").
    static Kind kind(std::string_view of, std::string_view home);

    // ---- Advice and growth ----

    // Path of a folder to its size.
    using Sizes = std::map<std::string, int64_t>;

    // What may be freed in the report's tree and among its big files: safest first, then
    // largest first, at most `limit` items.
    static std::vector<Advice> advise(const Report& report, std::string_view home, int64_t limit);
    // The folders below `node` that grew by at least `min`: against `old` when given
    // (a folder missing from it grew by its whole size), else by their recent bytes.
    // Largest growth first, at most `limit` items.
    static std::vector<Change> changes(const Node& node, const Sizes* old, int64_t min, int64_t limit,
                                       std::string_view home);
    // The sizes of the counted folders of at least `minBytes`, down to `depth` levels
    // below `node`.
    static Sizes sizeMap(const Node& node, int64_t minBytes, int64_t depth);
    // The node with the path in the tree, `in` included; null when there is none.
    static const Node* find(std::string_view path, const Node& in);
    // Puts a re-scanned subtree in its place in `into`, adjusting the sizes of its
    // ancestors and re-ordering their children; false (and nothing changed) when no place
    // in the tree has its path.
    static bool graft(const Node& subtree, Node& into);

    // ---- Demo ----

    // A fixed, made-up report of a developer's startup volume, with the advice and growth
    // computed from it; `home` is the prefix of the home folder's paths.
    static Report sample(std::string_view home, Date now);
    // Whether this process may read the user's privacy-protected data, probed anew at
    // every call.
    static bool hasFullDiskAccess();
};

constexpr RawTable<DiskUsage::Safety, 3> rawValues(DiskUsage::Safety) {
    return {{{DiskUsage::Safety::safe, "safe"}, {DiskUsage::Safety::review, "review"}, {DiskUsage::Safety::keep, "keep"}}};
}

constexpr RawTable<DiskUsage::Lock, 2> rawValues(DiskUsage::Lock) {
    return {{{DiskUsage::Lock::privacy, "privacy"}, {DiskUsage::Lock::noAccess, "noAccess"}}};
}

constexpr RawTable<DiskUsage::Action::Case, 5> rawValues(DiskUsage::Action::Case) {
    using Case = DiskUsage::Action::Case;
    return {{{Case::cleanup, "cleanup"},
             {Case::uninstall, "uninstall"},
             {Case::reveal, "reveal"},
             {Case::settings, "settings"},
             {Case::none, "none"}}};
}

template <>
struct Codec<DiskUsage::Action> {
    static Json encode(const DiskUsage::Action& action, const Coder&) { return action.toJson(); }
    static bool decode(const Json& json, const Coder&, DiskUsage::Action& out) {
        auto action = DiskUsage::Action::fromJson(json);
        if (!action) return false;
        out = std::move(*action);
        return true;
    }
};

}  // namespace norvo

template <>
struct std::hash<norvo::DiskUsage::Action> {
    std::size_t operator()(const norvo::DiskUsage::Action& action) const noexcept {
        norvo::Hasher hasher;
        hasher.combine(action.which);
        hasher.combine(action.payload);
        return hasher.value();
    }
};

template <>
struct std::hash<norvo::DiskUsage::Access> {
    std::size_t operator()(const norvo::DiskUsage::Access& access) const noexcept {
        norvo::Hasher hasher;
        hasher.combine(access.fullDiskAccess);
        hasher.combine(access.userFolders);
        hasher.combine(access.allowed);
        return hasher.value();
    }
};

NORVO_HASHABLE(norvo::DiskUsage::Volume)
NORVO_HASHABLE(norvo::DiskUsage::Node)
NORVO_HASHABLE(norvo::DiskUsage::BigFile)
NORVO_HASHABLE(norvo::DiskUsage::Kind)
NORVO_HASHABLE(norvo::DiskUsage::Advice)
NORVO_HASHABLE(norvo::DiskUsage::Change)
NORVO_HASHABLE(norvo::DiskUsage::Report)
