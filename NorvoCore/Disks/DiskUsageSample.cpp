/*
 * Builds a complete, made-up disk report for a given home folder and date from a fixed table of
 * folders. The table is turned into a node tree recursively, with "~" replaced by the home folder,
 * and volume, large files and skipped folders are filled in by hand. Advice and recent growth are
 * not made up: they come from the same functions a real scan uses, so they have to run after the
 * tree and the large files are in place.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>

namespace norvo {
namespace {

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1073741824;

using Node = DiskUsage::Node;
using Lock = DiskUsage::Lock;

// One folder of the made-up tree: its path ("~" for the home folder), sizes, lock and the
// paths of its children in table order.
struct Row {
    // Also the key by which a parent names this row, so it must match the entry in the parent's
    // children exactly.
    std::string_view path;
    int64_t bytes;
    int64_t recentBytes;
    std::optional<Lock> lock;
    std::vector<std::string_view> children;
};

const std::vector<Row>& rows() {
    // Sizes include the children and must add up: 135 + 132 + 31 gives the 298 GiB of "/". A
    // parent may hold more than its listed children, as the home folder does with 132 GiB against
    // 127.
    static const std::vector<Row> table{
        {"/", 298 * GiB, 11 * GiB, {}, {"/System", "~", "/Applications"}},
        {"/System", 135 * GiB, 0, {}, {}},
        {"~", 132 * GiB, 11 * GiB, {}, {"~/Library", "~/Pictures", "~/Movies", "~/Downloads", "~/.npm", "~/Documents", "~/Desktop"}},
        {"~/Library", 66 * GiB, 8 * GiB, {},
         {"~/Library/Developer", "~/Library/Application Support", "~/Library/Caches", "~/Library/Logs",
          "~/Library/Containers", "~/Library/Mobile Documents"}},
        {"~/Library/Developer", 42 * GiB, 7 * GiB, {}, {"~/Library/Developer/CoreSimulator", "~/Library/Developer/Xcode"}},
        {"~/Library/Developer/CoreSimulator", 24 * GiB, 3 * GiB, {}, {"~/Library/Developer/CoreSimulator/Devices"}},
        {"~/Library/Developer/CoreSimulator/Devices", 22 * GiB, 3 * GiB, {}, {}},
        {"~/Library/Developer/Xcode", 18 * GiB, 4 * GiB, {},
         {"~/Library/Developer/Xcode/DerivedData", "~/Library/Developer/Xcode/iOS DeviceSupport",
          "~/Library/Developer/Xcode/Archives"}},
        {"~/Library/Developer/Xcode/DerivedData", 9 * GiB, 4 * GiB, {}, {}},
        {"~/Library/Developer/Xcode/iOS DeviceSupport", 6 * GiB, 0, {}, {}},
        {"~/Library/Developer/Xcode/Archives", 3 * GiB, 0, {}, {}},
        {"~/Library/Application Support", 13 * GiB, 0, {},
         {"~/Library/Application Support/Google", "~/Library/Application Support/Slack",
          "~/Library/Application Support/MobileSync"}},
        {"~/Library/Application Support/Google", 4 * GiB, 0, {}, {}},
        {"~/Library/Application Support/Slack", 3 * GiB, 0, {}, {}},
        {"~/Library/Application Support/MobileSync", 0, 0, Lock::noAccess, {}},
        {"~/Library/Caches", 7 * GiB, 1 * GiB, {}, {}},
        {"~/Library/Logs", 400 * MiB, 0, {}, {}},
        {"~/Library/Containers", 0, 0, Lock::privacy, {}},
        {"~/Library/Mobile Documents", 0, 0, Lock::privacy, {}},
        {"~/Pictures", 38 * GiB, 0, {}, {"~/Pictures/Photos Library.photoslibrary"}},
        {"~/Pictures/Photos Library.photoslibrary", 38 * GiB, 0, {}, {}},
        {"~/Movies", 12 * GiB, 600 * MiB, {}, {}},
        {"~/Downloads", 9 * GiB, 2400 * MiB, {}, {}},
        {"~/.npm", 2 * GiB, 0, {}, {}},
        {"~/Documents", 0, 0, Lock::privacy, {}},
        {"~/Desktop", 0, 0, Lock::privacy, {}},
        {"/Applications", 31 * GiB, 0, {},
         {"/Applications/Xcode.app", "/Applications/Final Cut Pro.app", "/Applications/Logic Pro.app",
          "/Applications/Keynote.app"}},
        {"/Applications/Xcode.app", 12 * GiB, 0, {}, {}},
        {"/Applications/Final Cut Pro.app", 6 * GiB, 0, {}, {}},
        {"/Applications/Logic Pro.app", 3 * GiB, 0, {}, {}},
        {"/Applications/Keynote.app", 900 * MiB, 0, {}, {}},
    };
    return table;
}

constexpr std::string_view rootName = "Macintosh HD";

// Builds the node of one row and, depth first, those of its children.
Node built(std::string_view path, std::string_view home) {
    const auto& table = rows();
    // The result is used without a test for the end of the table, so each path named as a child
    // needs a row of its own. The search uses the "~" form; only the node gets the expanded path.
    const auto row = std::find_if(table.begin(), table.end(), [&](const Row& row) { return row.path == path; });
    Node node;
    node.path = expandTilde(row->path, home);
    node.name = lastComponent(node.path);
    node.bytes = row->bytes;
    node.files = 1;
    node.lock = row->lock;
    node.recentBytes = row->recentBytes;
    for (const auto child : row->children) node.children.push_back(built(child, home));
    // Largest first, as in a scanned tree; the locked folders, all of size 0, keep their table
    // order at the end.
    std::stable_sort(node.children.begin(), node.children.end(),
                     [](const Node& a, const Node& b) { return a.bytes > b.bytes; });
    // Mirrors the remainder node that a scan adds for uncounted space, which is not a folder.
    if (path == "/System") {
        node.name = DiskUsage::remainderName;
        node.files = 0;
        node.isFolder = false;
    }
    return node;
}

Node skippedFolder(std::string path) {
    Node node;
    // The name has to be taken before path is moved away.
    node.name = lastComponent(path);
    node.path = std::move(path);
    node.files = 1;
    node.lock = Lock::privacy;
    return node;
}

}  // namespace

DiskUsage::Report DiskUsage::sample(std::string_view home, Date now) {
    const std::string h(home);
    Report report;
    // 494 less 196 is 298 GiB, the size of the root in the table; change them together.
    report.volume = {"/", std::string(rootName), 494 * GiB, 196 * GiB, 12 * GiB, true, true, "APFS"};
    report.root = built("/", home);
    // The dates lie 90 and 40 days before now, given in seconds.
    report.bigFiles = {{h + "/Movies/Trip 2026.mov", 6 * GiB, now.adding(-7776000)},
                       {h + "/Downloads/Installer.dmg", 2 * GiB, now.adding(-3456000)}};
    report.skipped = {skippedFolder(h + "/Documents"), skippedFolder(h + "/Desktop"),
                      skippedFolder(h + "/Library/Containers")};
    report.fullDiskAccess = false;
    report.date = now;
    report.seconds = 34;
    report.complete = true;
    report.advice = advise(report, home, 30);
    // With null for the old sizes, growth comes from recentBytes. The walk passes through
    // ~/Library and its Developer folders and ends with DerivedData at 4 GiB, the simulator
    // devices at 3 GiB, Downloads at 2400 MiB, Caches at 1 GiB and Movies at 600 MiB.
    report.recent = changes(report.root, nullptr, 524288000, 12, home);
    report.root.name = rootName;
    return report;
}

}  // namespace norvo
