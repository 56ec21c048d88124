/*
 * Measures folders on disk and assembles the full report from the result. A Walker reads a stream
 * of entries from a TreeWalk and keeps a stack of frames, one for each open folder; files add to
 * the top frame, and a closing folder passes its sums to the frame below and may become a node
 * there. One Walker serves all folders of a scan, so hard links, large files, skipped folders and
 * the stop flag carry over from one to the next. The scan then picks or builds the root, adds the
 * space it could not count, and derives advice and growth, comparing with an earlier snapshot
 * before it stores a new one.
 */
#include "NorvoCore/Disks/DiskUsageScan.hpp"

#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>
#include <array>

namespace norvo {
namespace {

using WalkKind = TreeWalk::Kind;

constexpr int64_t growthMin = 524288000;  // 500 MiB
constexpr int64_t growthItems = 12;
constexpr int64_t adviceItems = 30;
constexpr std::size_t bigFilesShown = 60;
// DiskUsage::kind knows this exact path as the part that belongs to the system.
constexpr const char* remainderPath = "/System";

// The strict comparison matters: equal sizes count as equivalent, so a stable sort leaves them in
// order.
bool largerFirst(const auto& a, const auto& b) { return a.bytes > b.bytes; }

// Sizes stay at their defaults, since nothing inside was counted; the lock is what keeps such a
// node in the tree when small children are dropped.
DiskUsage::Node lockedNode(const std::string& path, DiskUsage::Lock lock) {
    DiskUsage::Node node;
    node.name = lastComponent(path);
    node.path = path;
    node.lock = lock;
    node.isFolder = true;
    return node;
}

// A frame becomes a node: its children of 1 MiB or more or with a lock, largest first
// (equal sizes keep their order), at most 300. Its sizes keep what was not shown.
DiskUsage::Node closeFrame(DiskUsage::Walker::Frame&& frame) {
    using Walker = DiskUsage::Walker;
    DiskUsage::Node node;
    // The starting folder is named by its whole path. The name is read before the next line moves
    // the path away.
    node.name = frame.depth == 0 ? frame.path : lastComponent(frame.path);
    node.path = std::move(frame.path);
    node.bytes = frame.bytes;
    node.files = frame.files;
    node.recentBytes = frame.recent;
    node.isFolder = true;
    if (frame.folded) node.folded = true;
    for (auto& child : frame.children)
        if (child.bytes >= Walker::shownChildBytes || child.lock) node.children.push_back(std::move(child));
    std::stable_sort(node.children.begin(), node.children.end(), largerFirst<DiskUsage::Node, DiskUsage::Node>);
    if (node.children.size() > Walker::childrenKept) node.children.resize(Walker::childrenKept);
    return node;
}

// A closed folder goes into the frame below it, or is the walk's result. A folder too small
// to be shown leaves only its sizes, and so does one folded into its ancestor.
void closeTop(std::vector<DiskUsage::Walker::Frame>& frames, std::optional<DiskUsage::Node>& result) {
    DiskUsage::Walker::Frame frame = std::move(frames.back());
    frames.pop_back();
    if (frames.empty()) {
        result = closeFrame(std::move(frame));
        return;
    }
    auto& top = frames.back();
    // Sums are passed on before the early returns below, so the parent's total is right even when
    // the folder leaves no node.
    top.bytes += frame.bytes;
    top.files += frame.files;
    top.recent += frame.recent;
    if (frame.pastLimit()) {
        // Only a frame within the limit is marked, so the mark lands on the nearest ancestor that
        // still gets a node.
        top.folded = top.folded || !top.pastLimit();
        return;
    }
    if (frame.bytes < DiskUsage::Walker::shownChildBytes) return;
    top.children.push_back(closeFrame(std::move(frame)));
}

}  // namespace

DiskUsage::Walker::Walker(Access access, std::string home, double deadline, Progress& progress, double recentCutoff,
                          TreeWalk::Factory walks, const Clock& clock)
    : access(std::move(access)),
      home(std::move(home)),
      deadline(deadline),
      progress(progress),
      recentCutoff(recentCutoff),
      walks_(std::move(walks)),
      clock_(clock) {}

// True means the folder must not be read. A folder allowed by name wins over the rest; after that,
// cloud storage is skipped even with full disk access, full access opens the others, and access to
// the user folders opens just Desktop, Documents and Downloads.
bool DiskUsage::Walker::skip(std::string_view path, std::string_view home, const Access& access) {
    static constexpr std::array<std::string_view, 8> protectedFolders{
        "Desktop",           "Documents",                "Downloads",                "Library/Containers",
        "Library/Group Containers", "Library/Daemon Containers", "Library/Mobile Documents", "Library/CloudStorage"};
    const auto isProtected = [&](std::string_view name) {
        // Compares length, start, slash and end in place, so no joined path is built for each
        // folder met. Just the protected folder itself matches, not what lies in it.
        return path.size() == home.size() + 1 + name.size() && path.starts_with(home) && path[home.size()] == '/' &&
               path.ends_with(name);
    };
    if (std::none_of(protectedFolders.begin(), protectedFolders.end(), isProtected)) return false;
    if (access.allowed.contains(std::string(path))) return false;
    if (path.ends_with("/Library/CloudStorage")) return true;
    if (access.fullDiskAccess) return false;
    if (!access.userFolders) return true;
    return !(isProtected("Desktop") || isProtected("Documents") || isProtected("Downloads"));
}

std::optional<DiskUsage::Node> DiskUsage::Walker::walk(const std::string& folder) {
    // Once one walk has been stopped by time or cancelling, later folders are not started.
    if (stopped) return std::nullopt;
    // Folders the walk will be told to skip are not read ahead either.
    TreeWalk::KeepOut keepOut = [access = access, home = home](const std::string& path) {
        return skip(path, home, access);
    };
    // Without a factory, or when it returns null, there is no node for this folder.
    std::unique_ptr<TreeWalk> tree = walks_ ? walks_(folder, keepOut) : nullptr;
    if (!tree) return std::nullopt;

    std::vector<Frame> frames;
    std::optional<Node> result;
    int64_t entries = 0;
    while (const TreeWalk::Entry* entry = tree->next()) {
        // Progress, cancelling and the clock are looked at once in checkEvery entries to keep the
        // cost per entry low.
        if (++entries % checkEvery == 0) {
            progress.update(totalBytes, totalFiles, entry->path);
            if (progress.cancelled() || clock_.uptime() > deadline) {
                // Leaves the loop with frames still open. They are closed below from the deepest
                // up, so what was counted so far is kept as a partial result.
                stopped = true;
                break;
            }
        }
        // A frame is matched by its depth and the length of its path: a walk hands out a
        // folder's way out with the path of its way in, and comparing paths would cost more
        // the deeper the folder.
        const auto isTop = [&] {
            return !frames.empty() && frames.back().depth == entry->depth &&
                   frames.back().pathLength == entry->path.size();
        };
        switch (entry->kind) {
        case WalkKind::folderIn:
            if (skip(entry->path, home, access)) {
                // The walk is told not to descend, and no frame is opened for the folder.
                tree->skip();
                uncounted(*entry, Lock::privacy, frames);
            } else {
                Frame frame;
                frame.pathLength = entry->path.size();
                frame.depth = entry->depth;
                // Beyond the limit just the length is kept; it is enough to match the way out, and
                // no node will need the path.
                if (!frame.pastLimit()) frame.path = entry->path;
                frames.push_back(std::move(frame));
            }
            break;
        case WalkKind::folderOut:
            // A way out that has no frame of its own must not close the parent's frame.
            if (isTop()) closeTop(frames, result);
            break;
        case WalkKind::unreadableFolder:
        case WalkKind::error:
            // What an unreadable folder had counted is not to be trusted: it goes.
            if (isTop()) frames.pop_back();
            if (entry->kind == WalkKind::unreadableFolder) uncounted(*entry, Lock::noAccess, frames);
            break;
        case WalkKind::file:
        case WalkKind::link:
        case WalkKind::danglingLink:
        case WalkKind::other:
            // Without a status there are no block counts or dates to add.
            if (entry->status) count(*entry, frames);
            break;
        case WalkKind::cycle:
        case WalkKind::noStatus:
        case WalkKind::dot:
            break;
        }
    }
    while (!frames.empty()) closeTop(frames, result);
    return result;
}

void DiskUsage::Walker::uncounted(const TreeWalk::Entry& entry, Lock lock, std::vector<Frame>& frames) {
    // A path that is too long gets no node; the frame around it is marked as folded instead. The
    // starting folder, at depth 0, is exempt.
    if (entry.depth > 0 && entry.path.size() > longestPath) {
        if (!frames.empty() && !frames.back().pastLimit()) frames.back().folded = true;
        return;
    }
    Node node = lockedNode(entry.path, lock);
    // The tree gets a copy and skipped gets the original, so the folder stays known even if its
    // parent is later dropped.
    if (!frames.empty()) frames.back().children.push_back(node);
    skipped.push_back(std::move(node));
}

void DiskUsage::Walker::count(const TreeWalk::Entry& entry, std::vector<Frame>& frames) {
    const TreeWalk::Status& status = *entry.status;
    // A file with several hard links is counted at the first one met. Files with a single link
    // bypass the set, which keeps it small.
    if (status.links >= 2) {
        // Device and inode form one key: device 1 and inode 5 give 2^40 + 5. The cast through 32
        // bits keeps a negative device number from filling the upper bits with its sign.
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(status.device)) << 40) ^ status.inode;
        if (!seenInodes.insert(key).second) return;
    }
    // Blocks of 512 bytes give the space occupied rather than the file's length, so 8 blocks count
    // as 4096 and a sparse file counts what it really uses.
    const int64_t size = status.blocks * 512;
    totalBytes += size;
    totalFiles += 1;
    if (!frames.empty()) {
        Frame& top = frames.back();
        top.bytes += size;
        top.files += 1;
        // The later of the two dates is used, so a file newly created here with an old
        // modification date still counts as recent.
        const int64_t changed = std::max(status.modified, status.born.value_or(0));
        if (static_cast<double>(changed) >= recentCutoff) top.recent += size;
    }
    if (size >= bigFileBytes && entry.kind == WalkKind::file) {
        // Tested before the new file is added, so sorting and cutting happen now and then instead
        // of for each file, and the new file takes part in the ranking.
        const bool trim = bigFiles.size() >= bigFileTrimAt;
        bigFiles.push_back({entry.path, size, Date::since1970(static_cast<double>(status.modified))});
        if (trim) {
            std::stable_sort(bigFiles.begin(), bigFiles.end(), largerFirst<BigFile, BigFile>);
            bigFiles.resize(bigFilesKept);
        }
    }
}

DiskUsage::Report DiskUsage::scan(const std::optional<std::string>& path, const std::optional<Volume>& volume,
                                  const Access& access, double deadline, Progress& progress, const std::string& home) {
    return scan(path, volume, access, deadline, progress, home, Scanning{});
}

DiskUsage::Report DiskUsage::scan(const std::optional<std::string>& path, const std::optional<Volume>& volume,
                                  const Access& access, double deadline, Progress& progress, const std::string& home,
                                  const Scanning& scanning) {
    Clock& clock = scanning.clock ? *scanning.clock : SystemClock::shared();
    const double start = clock.uptime();
    const std::vector<Volume> known = volumes(scanning.host ? *scanning.host : SystemHost::live());

    std::optional<Volume> chosen = volume;
    // A given volume wins, then the one that holds the path, then the startup volume. The last
    // resort below has sizes of 0, so no remainder is worked out for it.
    if (!chosen && path) chosen = DiskUsage::volume(*path, known);
    if (!chosen)
        for (const auto& candidate : known)
            if (candidate.isStartup) {
                chosen = candidate;
                break;
            }
    if (!chosen) chosen = Volume{"/", "Mac", 0, 0, 0, true, true, ""};

    std::vector<std::string> folders;
    if (path)
        folders = {*path};
    else if (chosen->isStartup)
        folders = {home, "/Applications"};
    else
        folders = {chosen->path};

    // The deadline arrives as a duration and is turned into a point on the uptime clock; the
    // cutoff for recent files is in calendar time.
    Walker walker(access, home, start + deadline, progress, clock.now().secondsSince1970 - Walker::recentWindow,
                  scanning.walks, clock);
    std::vector<Node> nodes;
    for (const auto& folder : folders)
        if (auto node = walker.walk(folder)) nodes.push_back(std::move(*node));

    Report report;
    report.volume = *chosen;
    const auto rootOf = [&](std::vector<Node> children) {
        Node root;
        root.name = chosen->name;
        root.path = chosen->path;
        for (const auto& child : children) {
            root.bytes += child.bytes;
            root.files += child.files;
            root.recentBytes += child.recentBytes;
        }
        std::stable_sort(children.begin(), children.end(), largerFirst<Node, Node>);
        root.children = std::move(children);
        root.isFolder = true;
        return root;
    };
    if (path) {
        if (!nodes.empty()) {
            report.root = std::move(nodes.front());
        } else {
            // A requested folder that gave no node still appears, as a locked one.
            report.root = lockedNode(*path, Lock::noAccess);
        }
    } else if (chosen->isStartup) {
        int64_t counted = 0;
        for (const auto& node : nodes) counted += node.bytes;
        // Never below 0. With 494 GiB in total and 196 free, 298 are used; if 163 were counted,
        // the remainder is 135. When the count reaches or exceeds the used space, no remainder is
        // added.
        const int64_t used = std::max<int64_t>(chosen->totalBytes - chosen->freeBytes, 0);
        if (counted < used) {
            Node remainder;
            remainder.name = DiskUsage::remainderName;
            remainder.path = remainderPath;
            remainder.bytes = used - counted;
            remainder.isFolder = false;
            nodes.push_back(std::move(remainder));
        }
        report.root = rootOf(std::move(nodes));
    } else if (!nodes.empty()) {
        report.root = std::move(nodes.front());
    } else {
        report.root = rootOf({});
    }

    report.bigFiles = std::move(walker.bigFiles);
    std::stable_sort(report.bigFiles.begin(), report.bigFiles.end(), largerFirst<BigFile, BigFile>);
    if (report.bigFiles.size() > bigFilesShown) report.bigFiles.resize(bigFilesShown);

    static constexpr std::array<std::string_view, 6> noticedUnreadable{
        "/.Trash",          "/Library/Mail",   "/Library/Messages",
        "/Library/Safari",  "/Library/Photos", "/Library/Application Support/MobileSync"};
    for (auto& node : walker.skipped) {
        bool listed = node.lock == Lock::privacy;
        if (node.lock == Lock::noAccess) {
            // Folders kept out for privacy are all listed. Unreadable ones are listed when they
            // are a photo library, lie directly in the home folder or are among the six places
            // above; others stay out of the list.
            listed = node.name.ends_with(".photoslibrary") || parentPath(node.path) == home;
            for (const auto suffix : noticedUnreadable)
                listed = listed || (node.path.size() == home.size() + suffix.size() && node.path.starts_with(home) &&
                                    node.path.ends_with(suffix));
        }
        if (listed) report.skipped.push_back(std::move(node));
    }

    report.fullDiskAccess = access.fullDiskAccess;
    const Date now = clock.now();
    report.date = now;
    report.seconds = clock.uptime() - start;
    report.complete = !walker.stopped;
    // Reads the root, the volume and the large files, so those must be set by now.
    report.advice = advise(report, home, adviceItems);
    report.accessKey = access.key();

    if (path) {
        // A single folder is not compared with a snapshot and does not store one; its growth comes
        // from recently changed files.
        report.recent = changes(report.root, nullptr, growthMin, growthItems, DiskUsage::home());
    } else {
        const std::filesystem::path store = scanning.store ? *scanning.store : NorvoStore::root();
        // Must be read before the new snapshot is stored, or the scan could be compared with
        // itself. The access key is part of the lookup because different access counts different
        // folders.
        const auto baseline = DiskHistory::baseline(chosen->path, report.accessKey, now, store);
        report.recent =
            changes(report.root, baseline ? &baseline->sizes : nullptr, growthMin, growthItems, DiskUsage::home());
        if (baseline) report.recentSince = baseline->date;
        // A stopped scan is not stored: its sizes are too low, and the next comparison would show
        // the missing part as growth.
        if (report.complete) DiskHistory::storeSnapshot(report, now, store);
    }
    return report;
}

}  // namespace norvo
