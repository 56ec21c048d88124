/*
 * Turns a measured folder tree into advice, a list of grown folders and a flat map of sizes, and
 * finds or replaces single nodes in such a tree. Advice and growth each run a recursive walk that
 * gives up on small branches early, gathers its finds in the walk object, then sorts them and cuts
 * them to a limit. Both walks ask DiskUsage::kind what a folder is, and both carry a stop set of
 * paths that are looked into rather than judged.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>
#include <set>

namespace norvo {
namespace {

constexpr int64_t folderAdviceMinimum = 314572800;    // 300 MiB
constexpr int64_t bigFileAdviceMinimum = 1073741824;  // 1 GiB
constexpr int64_t appAdviceCap = 8;

// Kinds that describe where a folder lies rather than what it is: the walks look inside.
constexpr std::string_view yourFiles = "Your files";
constexpr std::string_view accountData = "Settings and system data of your account";

using StopSet = std::set<std::string, std::less<>>;

// A negative limit becomes 0 and empties the list; cast directly, -1 would turn into a huge size_t
// and lift the cap.
size_t cappedLimit(int64_t limit) { return static_cast<size_t>(std::max<int64_t>(limit, 0)); }

struct AdviceWalk {
    std::string_view home;
    StopSet stops;
    std::vector<DiskUsage::Advice> items;
    int64_t apps = 0;

    void handleChildren(const DiskUsage::Node& node) {
        for (const auto& child : node.children) folderAdvice(child);
    }

    void folderAdvice(const DiskUsage::Node& node) {
        if (node.bytes < folderAdviceMinimum || node.lock) return;
        // Stop-set folders are always walked and never judged, so their kind is not needed.
        if (stops.contains(node.path)) return handleChildren(node);
        const std::string parent = parentPath(node.path);
        if (parent == "/Applications" && !node.path.ends_with(".app")) return handleChildren(node);
        DiskUsage::Kind kind = DiskUsage::kind(node.path, home);
        if (kind.what == accountData) return handleChildren(node);
        if (kind.what == yourFiles) {
            // Items added by the children start at this index, which stays valid when the vector
            // grows. Their bytes are taken off this folder so that the same space is not offered
            // twice: a 38 GiB ~/Pictures around a 38 GiB photo library leaves 0 and adds nothing,
            // while a 12 GiB ~/Movies without advised children is listed whole.
            const size_t before = items.size();
            handleChildren(node);
            // Only a folder directly inside a stop folder reports a remainder; deeper ones leave
            // their space to that ancestor.
            if (!stops.contains(parent)) return;
            int64_t advised = 0;
            for (size_t index = before; index < items.size(); ++index)
                advised = saturatingAdd(advised, items[index].bytes);
            const int64_t remainder = saturatingSubtract(node.bytes, advised);
            if (remainder >= folderAdviceMinimum) items.push_back({node.path, node.name, remainder, std::move(kind)});
            return;
        }
        // The counter rises before the test, so the ninth app met is the first dropped.
        if (kind.action.which == DiskUsage::Action::Case::uninstall && ++apps > appAdviceCap) return;
        items.push_back({node.path, node.name, node.bytes, std::move(kind)});
    }
};

struct GrowthWalk {
    std::string_view home;
    const DiskUsage::Sizes* old;
    int64_t min;
    StopSet stops;
    std::vector<DiskUsage::Change> changes;

    // A locked folder has no size worth comparing; a damaged old size must not overflow.
    int64_t growth(const DiskUsage::Node& node) const {
        if (node.lock) return 0;
        // Without earlier sizes, the bytes of recently changed files stand in for growth.
        if (!old) return node.recentBytes;
        const auto found = old->find(node.path);
        // A path missing from the old sizes counts as grown by its full size; a folder that shrank
        // gives a negative number.
        return saturatingSubtract(node.bytes, found == old->end() ? 0 : found->second);
    }

    bool mayLookInto(const DiskUsage::Node& node) const {
        if (stops.contains(node.path)) return true;
        const std::string what = DiskUsage::kind(node.path, home).what;
        return what == yourFiles || what == accountData;
    }

    // Follows growth down to the folders that account for it. Children that grew by half of min
    // help to explain the parent, but the walk enters just those that reach min. With min at 500
    // MiB and children that grew 500 and 100, the 100 is ignored; for a parent that grew 1000,
    // 5000 is less than 6000 and the parent is reported, while for one that grew 800, 5000 passes
    // 4800 and the walk goes on to the child.
    void grownFolders(const DiskUsage::Node& node) {
        const int64_t grew = growth(node);
        if (grew < min) return;
        std::vector<std::pair<const DiskUsage::Node*, int64_t>> grown;
        int64_t grownSum = 0;
        bool anyReachesMin = false;
        for (const auto& child : node.children) {
            const int64_t childGrew = growth(child);
            if (childGrew < min / 2) continue;
            grown.emplace_back(&child, childGrew);
            grownSum = saturatingAdd(grownSum, childGrew);
            anyReachesMin = anyReachesMin || childGrew >= min;
        }
        // The grown children must explain six tenths of the folder's growth.
        const bool explained = saturatingMultiply(grownSum, 10) >= saturatingMultiply(grew, 6);
        if (anyReachesMin && explained && mayLookInto(node)) {
            for (const auto& [child, childGrew] : grown)
                if (childGrew >= min) grownFolders(*child);
            return;
        }
        changes.push_back({node.path, node.name, grew});
    }
};

void sizeMapInto(const DiskUsage::Node& node, int64_t minBytes, int64_t depth, int64_t level, DiskUsage::Sizes& sizes) {
    // A small or locked folder ends its whole branch; with depth 0 just the starting node is
    // recorded.
    if (node.lock || node.bytes < minBytes) return;
    sizes[node.path] = node.bytes;
    if (level >= depth) return;
    for (const auto& child : node.children) sizeMapInto(child, minBytes, depth, level + 1, sizes);
}

// The child's path is the path itself or one of the folders above it.
bool leadsTo(const std::string& child, std::string_view path) {
    // The slash test keeps /a/bc from passing as something inside /a/b.
    return child == path || (path.starts_with(child) && path.size() > child.size() && path[child.size()] == '/');
}

void sortLargestFirst(std::vector<DiskUsage::Node>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
}

}  // namespace

std::vector<DiskUsage::Advice> DiskUsage::advise(const Report& report, std::string_view home, int64_t limit) {
    const std::string h(home);
    AdviceWalk walk{home,
                    {h, report.volume.path, report.root.path, "/Applications", h + "/Applications", h + "/Library",
                     h + "/Library/Application Support"},
                    {},
                    0};
    // Folders come before files so that a file inside an advised folder can be dropped: a 6 GiB
    // film in an advised ~/Movies is already part of that item.
    walk.folderAdvice(report.root);
    auto& items = walk.items;
    for (const auto& file : report.bigFiles) {
        if (file.bytes < bigFileAdviceMinimum) continue;
        const bool insideAdvised = std::any_of(items.begin(), items.end(), [&](const Advice& item) {
            return file.path.starts_with(item.path + "/");
        });
        if (insideAdvised) continue;
        Kind kind = DiskUsage::kind(file.path, home);
        if (kind.safety == Safety::keep) continue;
        items.push_back({file.path, lastComponent(file.path), file.bytes, std::move(kind)});
    }
    // Groups by safety in the order of its values, then puts the largest first. The limit is
    // applied after this, so it cuts the end of the ranking.
    std::stable_sort(items.begin(), items.end(), [](const Advice& a, const Advice& b) {
        if (a.kind.safety != b.kind.safety) return a.kind.safety < b.kind.safety;
        return a.bytes > b.bytes;
    });
    if (items.size() > cappedLimit(limit)) items.resize(cappedLimit(limit));
    // items is a reference to a member, so a plain return would copy the vector.
    return std::move(items);
}

std::vector<DiskUsage::Change> DiskUsage::changes(const Node& node, const Sizes* old, int64_t min, int64_t limit,
                                                  std::string_view home) {
    const std::string h(home);
    // kind calls ~/Library/Caches a cache and ~/Library/Application Support app data, which alone
    // would end the walk there; the stop set lets it go on to their subfolders.
    GrowthWalk walk{home,
                    old,
                    min,
                    {h, "/Applications", h + "/Applications", h + "/Library", h + "/Library/Caches",
                     h + "/Library/Application Support", h + "/Library/Developer", h + "/Library/Developer/Xcode",
                     h + "/Library/Developer/CoreSimulator"},
                    {}};
    // Starting with the children means the given node itself is never reported.
    for (const auto& child : node.children) walk.grownFolders(child);
    auto& changes = walk.changes;
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.bytes > b.bytes; });
    if (changes.size() > cappedLimit(limit)) changes.resize(cappedLimit(limit));
    return std::move(changes);
}

DiskUsage::Sizes DiskUsage::sizeMap(const Node& node, int64_t minBytes, int64_t depth) {
    Sizes sizes;
    sizeMapInto(node, minBytes, depth, 0, sizes);
    return sizes;
}

const DiskUsage::Node* DiskUsage::find(std::string_view path, const Node& in) {
    if (in.path == path) return &in;
    for (const auto& child : in.children) {
        if (!leadsTo(child.path, path)) continue;
        if (const Node* found = find(path, child)) return found;
    }
    return nullptr;
}

bool DiskUsage::graft(const Node& subtree, Node& into) {
    if (into.path == subtree.path) {
        Node copy = subtree;  // the subtree may be a part of `into`
        into = std::move(copy);
        return true;
    }
    for (auto& child : into.children) {
        if (!leadsTo(child.path, subtree.path)) continue;
        const int64_t bytesBefore = child.bytes;
        const int64_t recentBefore = child.recentBytes;
        if (!graft(subtree, child)) continue;
        // Each ancestor takes on just the difference: a child that goes from 10 to 12 GiB adds 2
        // here.
        into.bytes = saturatingAdd(into.bytes, saturatingSubtract(child.bytes, bytesBefore));
        into.recentBytes = saturatingAdd(into.recentBytes, saturatingSubtract(child.recentBytes, recentBefore));
        // Sorting can put another node in the slot that child refers to, so child must not be used
        // after it.
        sortLargestFirst(into.children);
        return true;
    }
    return false;
}

}  // namespace norvo
