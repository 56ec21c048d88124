// The disk-usage scanner: one pass over a folder tree that adds up allocated sizes per
// folder, keeps the largest files, and notes the folders it was not allowed to enter or
// could not read. The walk comes from a factory, so tests feed made-up entries.
#pragma once
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Platform/TreeWalk.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvo {

struct DiskUsage::Scanning {
    TreeWalk::Factory walks = TreeWalk::systemFactory();
    SystemHost* host = nullptr;                   // SystemHost::live() when null
    Clock* clock = nullptr;                       // SystemClock::shared() when null
    std::optional<std::filesystem::path> store;  // NorvoStore::root() when absent
};

// The state of one scan's walk, shared by all the folders that one scan walks.
class DiskUsage::Walker final {
public:
    // One folder the walk has entered and not yet left. A frame deeper than a report names
    // (its path longer than `longestPath`) keeps no path and no children: it only adds up
    // what it holds for the ancestor it is folded into.
    struct Frame {
        std::string path;  // empty when it is folded
        std::size_t pathLength = 0;
        int depth = 0;     // below the walked folder
        int64_t bytes = 0;
        int64_t files = 0;
        int64_t recent = 0;  // bytes of recently changed files
        std::vector<Node> children;
        bool folded = false;  // a folder below it was folded into it

        // Its path is longer than a report names: it is folded into an ancestor.
        bool pastLimit() const { return depth > 0 && pathLength > longestPath; }
    };

    static constexpr int64_t checkEvery = 5000;        // entries of one walk between progress and stop checks
    static constexpr double recentWindow = 604800;      // 7 days
    static constexpr int64_t bigFileBytes = 209715200;  // 200 MiB
    static constexpr std::size_t bigFileTrimAt = 120;   // entries before an append that trims the list
    static constexpr std::size_t bigFilesKept = 60;
    static constexpr int64_t shownChildBytes = 1048576;
    static constexpr std::size_t childrenKept = 300;

    // `deadline` is on the monotonic clock (`Clock::uptime`); `recentCutoff` in seconds
    // since 1970.
    Walker(Access access, std::string home, double deadline, Progress& progress, double recentCutoff,
           TreeWalk::Factory walks = TreeWalk::systemFactory(), const Clock& clock = SystemClock::shared());
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks one folder, updating the lists and totals; none when the walker is already
    // stopped, when no walk could be started, or when the path was not entered as a folder.
    // Each entry costs the same at any depth.
    std::optional<Node> walk(const std::string& folder);
    // Whether the walker must not enter the folder at `path`.
    static bool skip(std::string_view path, std::string_view home, const Access& access);

    const Access access;
    const std::string home;
    const double deadline;
    Progress& progress;
    std::vector<BigFile> bigFiles;  // at most 121 at any time
    std::vector<Node> skipped;      // in walk order, but for those folded (`longestPath`)
    bool stopped = false;
    std::unordered_set<uint64_t> seenInodes;  // files with several hard links already counted
    int64_t totalBytes = 0;
    int64_t totalFiles = 0;
    const double recentCutoff;

private:
    void count(const TreeWalk::Entry& entry, std::vector<Frame>& frames);
    // A folder not entered or not readable, below the top frame.
    void uncounted(const TreeWalk::Entry& entry, Lock lock, std::vector<Frame>& frames);

    TreeWalk::Factory walks_;
    const Clock& clock_;
};

}  // namespace norvo
