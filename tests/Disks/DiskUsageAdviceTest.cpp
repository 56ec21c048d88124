/*
 * Checks what DiskUsage works out from a folder tree that is already measured: cleaning advice,
 * growth since earlier sizes, a flat map of sizes, lookup by path, and the replacement of one
 * subtree by a newer scan. Small helpers build the trees in memory, and the advice tests wrap them
 * in a report with a root on top. Advice and changes are flattened into text lines, so one
 * comparison covers content, count and order.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo {
namespace {

using Node = DiskUsage::Node;
using Safety = DiskUsage::Safety;

using testing::MiB;
using testing::GiB;
const std::string H = "/Users/a";

// Both sizes are taken as given and not summed from the children, so a test can leave a remainder
// in a parent or give it growth that no child explains.
Node folder(std::string path, int64_t bytes, std::vector<Node> children = {}, int64_t recentBytes = 0) {
    Node node;
    // The name has to be read first, because the next line moves path away.
    node.name = lastComponent(path);
    node.path = std::move(path);
    node.bytes = bytes;
    node.files = 1;
    node.children = std::move(children);
    node.recentBytes = recentBytes;
    return node;
}

Node locked(std::string path, int64_t bytes) {
    Node node = folder(std::move(path), bytes);
    node.lock = DiskUsage::Lock::privacy;
    return node;
}

// The root gets the sum of its direct children, so it has no remainder of its own; the big files
// aren't added to that sum.
DiskUsage::Report report(std::vector<Node> rootChildren, std::vector<DiskUsage::BigFile> bigFiles = {}) {
    DiskUsage::Report report;
    report.volume.path = "/";
    int64_t total = 0;
    // Summed before rootChildren is moved into the root below.
    for (const auto& child : rootChildren) total += child.bytes;
    report.root = folder("/", total, std::move(rootChildren));
    report.bigFiles = std::move(bigFiles);
    return report;
}

Node home(int64_t bytes, std::vector<Node> children) { return folder(H, bytes, std::move(children)); }

// Each item as "path what bytes", in order.
std::vector<std::string> described(const std::vector<DiskUsage::Advice>& advice) {
    std::vector<std::string> lines;
    for (const auto& item : advice)
        lines.push_back(item.path + " " + item.kind.what + " " + std::to_string(item.bytes));
    return lines;
}

std::vector<std::string> described(const std::vector<DiskUsage::Change>& changes) {
    std::vector<std::string> lines;
    for (const auto& change : changes) lines.push_back(change.path + " " + std::to_string(change.bytes));
    return lines;
}

std::string line(const std::string& path, const std::string& what, int64_t bytes) {
    return path + " " + what + " " + std::to_string(bytes);
}

// The walk goes down through Library, Developer and Xcode and stops at DerivedData, so the App
// folder gives no second item. Caches is likewise one item of 2 GiB, not two of 1 GiB. The locked
// Containers gives nothing despite its 3 GiB, and Logs with 299 MiB is just under the 300 MiB an
// item needs.
TEST(DiskUsageAdvice, WalksStopFoldersAndAccountDataDownToKnownFolders) {
    const auto r = report({home(20 * GiB,
                                {folder(H + "/Library", 12 * GiB,
                                        {folder(H + "/Library/Developer", 6 * GiB,
                                                {folder(H + "/Library/Developer/Xcode", 5 * GiB,
                                                        {folder(H + "/Library/Developer/Xcode/DerivedData", 5 * GiB,
                                                                {folder(H + "/Library/Developer/Xcode/DerivedData/App",
                                                                        5 * GiB)})})}),
                                         folder(H + "/Library/Caches", 2 * GiB,
                                                {folder(H + "/Library/Caches/com.a", GiB),
                                                 folder(H + "/Library/Caches/com.b", GiB)}),
                                         locked(H + "/Library/Containers", 3 * GiB),
                                         folder(H + "/Library/Logs", 299 * MiB)})})});
    const auto advice = DiskUsage::advise(r, H, 30);
    EXPECT_EQ(described(advice), (std::vector<std::string>{
                                     line(H + "/Library/Developer/Xcode/DerivedData", "Xcode build data", 5 * GiB),
                                     line(H + "/Library/Caches", "Cache", 2 * GiB),
                                 }));
    ASSERT_EQ(advice.size(), 2u);
    EXPECT_EQ(advice[0].name, "DerivedData");
    EXPECT_EQ(advice[0].kind.action.which, DiskUsage::Action::Case::cleanup);
}

// Documents has 10 GiB with a node_modules of 4 GiB two levels down, so 10 − 4 = 6 GiB is its
// remainder. The 1 GiB that app holds itself goes into it instead of becoming an item. Order is by
// safety first, then by size: the safe 4 GiB stands before the 6 GiB to review, and the libraries
// to keep come last.
TEST(DiskUsageAdvice, YourFilesGiveARemainderOnlyBesideTheStopSet) {
    const auto r = report({home(30 * GiB,
                                {folder(H + "/Documents", 10 * GiB,
                                        {folder(H + "/Documents/app", 5 * GiB,
                                                {folder(H + "/Documents/app/node_modules", 4 * GiB)})}),
                                 // Its only child takes all of it: no remainder.
                                 folder(H + "/Pictures", 8 * GiB,
                                        {folder(H + "/Pictures/Photos Library.photoslibrary", 8 * GiB)}),
                                 // A remainder below 300 MiB is no item.
                                 folder(H + "/Music", GiB, {folder(H + "/Music/Music", GiB - 200 * MiB)})})});
    EXPECT_EQ(described(DiskUsage::advise(r, H, 30)),
              (std::vector<std::string>{
                  line(H + "/Documents/app/node_modules", "Build folder of a project", 4 * GiB),
                  line(H + "/Documents", "Your files", 6 * GiB),
                  line(H + "/Pictures/Photos Library.photoslibrary", "Photos library", 8 * GiB),
                  line(H + "/Music/Music", "Music library", GiB - 200 * MiB),
              }));
}

// Eleven bundles are candidates and the limit of 30 is far off, so only the cap on apps cuts.
// Utilities is walked as a plain folder; its Helper takes one of the eight places, which leaves
// App7 to App9 out.
TEST(DiskUsageAdvice, AtMostEightAppsInWalkOrderAndPlainFoldersAmongThemWalked) {
    std::vector<Node> apps{folder("/Applications/Utilities", 3 * GiB,
                                  {folder("/Applications/Utilities/Helper.app", GiB + 200 * MiB)})};
    for (int index = 0; index < 10; ++index)
        apps.push_back(folder("/Applications/App" + std::to_string(index) + ".app", GiB));
    const auto r = report({folder("/Applications", 20 * GiB, apps)});
    const auto advice = DiskUsage::advise(r, H, 30);
    std::vector<std::string> expected{line("/Applications/Utilities/Helper.app", "App", GiB + 200 * MiB)};
    for (int index = 0; index < 7; ++index)
        expected.push_back(line("/Applications/App" + std::to_string(index) + ".app", "App", GiB));
    EXPECT_EQ(described(advice), expected);
}

// A big file is listed from exactly 1 GiB, so small.iso misses by one byte. The Downloads item
// already covers disk.dmg, and huge.bin lies in account data that is kept. Downloads.iso merely
// begins like the folder Downloads, so a plain prefix test would drop it.
TEST(DiskUsageAdvice, BigFilesOutsideAdvisedFoldersUnlessKept) {
    const auto r = report({home(40 * GiB,
                                {folder(H + "/Downloads", 4 * GiB),
                                 folder(H + "/Library", 3 * GiB)})},
                          {{H + "/Downloads/disk.dmg", 3 * GiB, {}},
                           {H + "/Library/huge.bin", 2 * GiB, {}},
                           {H + "/Downloads.iso", GiB + GiB / 2, {}},
                           {H + "/big.log", GiB + 100 * MiB, {}},
                           {H + "/small.iso", GiB - 1, {}},
                           {H + "/other.iso", GiB, {}}});
    const auto advice = DiskUsage::advise(r, H, 30);
    EXPECT_EQ(described(advice), (std::vector<std::string>{
                                     line(H + "/Downloads.iso", "Installer", GiB + GiB / 2),
                                     line(H + "/other.iso", "Installer", GiB),
                                     line(H + "/Downloads", "Downloads", 4 * GiB),
                                     line(H + "/big.log", "Your files", GiB + 100 * MiB),
                                 }));
    EXPECT_EQ(advice[0].name, "Downloads.iso");
}

// Safe and review items alternate in the walk, so a cut at 30 before the sort would leave 15 of
// each instead of 20 and 10. Each project is exactly as large as its node_modules and so has no
// remainder to list.
TEST(DiskUsageAdvice, TheLimitCutsAfterTheSort) {
    std::vector<Node> children;
    for (int index = 0; index < 20; ++index) {
        const std::string project = H + "/p" + std::to_string(index);
        children.push_back(folder(H + "/docs" + std::to_string(index), 2 * GiB + index));
        children.push_back(folder(project, 400 * MiB + index, {folder(project + "/node_modules", 400 * MiB + index)}));
    }
    const auto r = report({home(100 * GiB, children)});
    ASSERT_EQ(DiskUsage::advise(r, H, 100).size(), 40u);
    const auto advice = DiskUsage::advise(r, H, 30);
    ASSERT_EQ(advice.size(), 30u);
    for (int index = 0; index < 20; ++index) {
        EXPECT_EQ(advice[index].kind.safety, Safety::safe);
        EXPECT_EQ(advice[index].bytes, 400 * MiB + 19 - index);
    }
    // advice[20] has 2 GiB + 19 and advice[29] has 2 GiB + 10, so the ten smallest docs folders
    // are cut.
    for (int index = 20; index < 30; ++index) {
        EXPECT_EQ(advice[index].kind.safety, Safety::review);
        EXPECT_EQ(advice[index].bytes, 2 * GiB + 39 - index);
    }
    EXPECT_TRUE(DiskUsage::advise(r, H, 0).empty());
    EXPECT_TRUE(DiskUsage::advise(r, H, -1).empty());
    EXPECT_TRUE(DiskUsage::advise(DiskUsage::Report{}, H, 30).empty());
}

// Without old sizes, growth is recentBytes. The home grew by 1724 MiB; Movies with 1024 and
// Downloads with 700 explain all of it and are listed in its place, largest first. The root is
// walked although its own recentBytes is 0.
TEST(DiskUsageGrowth, RecentBytesWithoutOldSizesAndWholeSizesForNewFolders) {
    const Node root = folder("/", 100 * GiB,
                             {folder(H, 50 * GiB,
                                     {folder(H + "/Movies", 10 * GiB, {}, GiB), folder(H + "/Music", 2 * GiB, {}, 0),
                                      folder(H + "/Downloads", 3 * GiB, {}, 700 * MiB)},
                                     GiB + 700 * MiB)});
    EXPECT_EQ(described(DiskUsage::changes(root, nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Movies " + std::to_string(GiB),
                                        H + "/Downloads " + std::to_string(700 * MiB)}));

    // Against old sizes: Music is new and grew by all of it; Downloads shrank.
    const DiskUsage::Sizes old{{H, 47 * GiB}, {H + "/Movies", 9 * GiB}, {H + "/Downloads", 4 * GiB}};
    // Growth is now size minus old size: 50 − 47 = 3 GiB for the home, 2 − 0 for Music and 10 − 9
    // for Movies. recentBytes plays no part, or Music with 0 would be missing.
    EXPECT_EQ(described(DiskUsage::changes(root, &old, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Music " + std::to_string(2 * GiB),
                                        H + "/Movies " + std::to_string(GiB)}));
    EXPECT_EQ(described(DiskUsage::changes(root, &old, 500 * MiB, 1, H)),
              (std::vector<std::string>{H + "/Music " + std::to_string(2 * GiB)}));
    EXPECT_TRUE(DiskUsage::changes(root, &old, 500 * MiB, 0, H).empty());
}

// Children replace their grown parent only if those with at least half the minimum growth explain
// six tenths of it, and one of them reaches the minimum. Caches has 1536 of the 2048 MiB in
// Library, or 75 percent, so the walk goes on to it. There each app has 192 MiB, below half of
// 500, and none could be listed.
TEST(DiskUsageGrowth, GrownChildrenMustExplainSixTenths) {
    // Caches grew by 1536 MiB over many small app caches: Caches itself is the change.
    std::vector<Node> caches;
    for (int index = 0; index < 8; ++index)
        caches.push_back(folder(H + "/Library/Caches/app" + std::to_string(index), GiB, {}, 192 * MiB));
    const Node spread = folder("/", 0,
                               {folder(H, 0,
                                       {folder(H + "/Library", 0,
                                               {folder(H + "/Library/Caches", 0, caches, 1536 * MiB),
                                                folder(H + "/Library/Mail", 0, {}, 100 * MiB)},
                                               2048 * MiB)},
                                       2048 * MiB)});
    EXPECT_EQ(described(DiskUsage::changes(spread, nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Library/Caches " + std::to_string(1536 * MiB)}));

    // The sum rule holds (4000 ≥ 3600) but no child reaches the minimum: Library itself.
    const Node small = folder("/", 0,
                              {folder(H, 0,
                                      {folder(H + "/Library", 0, {folder(H + "/Library/Caches", 0, {}, 400 * MiB)},
                                              600 * MiB)},
                                      600 * MiB)});
    // The 400 MiB child is large enough to count but too small to be listed, so going down to it
    // would lose the growth from the result.
    EXPECT_EQ(described(DiskUsage::changes(small, nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Library " + std::to_string(600 * MiB)}));

    // Exactly six tenths explained is enough; just below is not.
    const auto split = [](int64_t a, int64_t b) {
        // Documents grew by 1000 MiB whatever a and b are, so the bound to reach is 600 MiB.
        return folder("/", 0,
                      {folder(H + "/Documents", 0,
                              {folder(H + "/Documents/a", 0, {}, a), folder(H + "/Documents/b", 0, {}, b)},
                              1000 * MiB)});
    };
    EXPECT_EQ(described(DiskUsage::changes(split(600 * MiB, 0), nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Documents/a " + std::to_string(600 * MiB)}));
    EXPECT_EQ(described(DiskUsage::changes(split(600 * MiB - 1, 0), nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Documents " + std::to_string(1000 * MiB)}));

    // A child of half the minimum (rounded toward zero) helps explain, though it is not walked.
    const int64_t odd = 500 * MiB + 1;
    // Half of 500 MiB + 1 rounds down to 250 MiB, so b counts and 750 MiB + 1 are explained.
    EXPECT_EQ(described(DiskUsage::changes(split(odd, 250 * MiB), nullptr, odd, 12, H)),
              (std::vector<std::string>{H + "/Documents/a " + std::to_string(odd)}));
    // One byte less and b no longer counts; the 500 MiB + 1 of a alone fall short of 600.
    EXPECT_EQ(described(DiskUsage::changes(split(odd, 250 * MiB - 1), nullptr, odd, 12, H)),
              (std::vector<std::string>{H + "/Documents " + std::to_string(1000 * MiB)}));

    // A known folder is never looked into, however its children grew.
    const Node known = folder("/", 0,
                              {folder(H + "/Downloads", 0, {folder(H + "/Downloads/x", 0, {}, 2 * GiB)}, 2 * GiB)});
    EXPECT_EQ(described(DiskUsage::changes(known, nullptr, 500 * MiB, 12, H)),
              (std::vector<std::string>{H + "/Downloads " + std::to_string(2 * GiB)}));
}

TEST(DiskUsageGrowth, LockedNodesAndLeaves) {
    // The node passed in as root isn't listed as a change, even with 10 GiB of growth and a
    // minimum of one byte.
    EXPECT_TRUE(DiskUsage::changes(folder(H, 10 * GiB, {}, 10 * GiB), nullptr, 1, 12, H).empty());
    Node withLock = locked(H + "/Documents", 0);
    withLock.recentBytes = 5 * GiB;
    const Node root = folder("/", 0, {withLock});
    EXPECT_TRUE(DiskUsage::changes(root, nullptr, 500 * MiB, 12, H).empty());
    // The negative old size makes the growth 0 − (−5) = 5 GiB, so the lock is tested on this way
    // of measuring too.
    const DiskUsage::Sizes old{{H + "/Documents", -5 * GiB}};
    EXPECT_TRUE(DiskUsage::changes(root, &old, 500 * MiB, 12, H).empty());
}

// Subtracting the lowest value from a positive size overflows int64_t, which is undefined
// behavior, so the growth has to stop at the highest value. Home, Movies and Movies/a all reach it
// and the walk ends at the last. The six tenths test has to cope as well, since a plain growth × 6
// would overflow.
TEST(DiskUsageGrowth, DamagedOldSizesSaturate) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t highest = std::numeric_limits<int64_t>::max();
    const Node root = folder("/", 0,
                             {folder(H, 3 * GiB,
                                     {folder(H + "/Movies", 2 * GiB, {folder(H + "/Movies/a", GiB)}),
                                      folder(H + "/Music", GiB)})});
    const DiskUsage::Sizes old{{H, lowest}, {H + "/Movies", lowest}, {H + "/Movies/a", lowest}, {H + "/Music", highest}};
    const auto changes = DiskUsage::changes(root, &old, 500 * MiB, 12, H);
    EXPECT_EQ(described(changes), (std::vector<std::string>{H + "/Movies/a " + std::to_string(highest)}));
}

// The depth counts from 0 at the root. A folder that is too small ends the walk: /small/x has 60
// MiB, above the minimum of 50, but is missing because its parent has only 10. The locked /l is
// left out despite its 3 GiB.
TEST(DiskUsageTree, SizeMapStopsAtDepthSizeAndLocks) {
    const Node root = folder("/", 10 * GiB,
                             {folder("/a", 6 * GiB, {folder("/a/b", 4 * GiB, {folder("/a/b/c", 3 * GiB)})}),
                              folder("/small", 10 * MiB, {folder("/small/x", 60 * MiB)}), locked("/l", 3 * GiB)});
    EXPECT_EQ(DiskUsage::sizeMap(root, 50 * MiB, 0), (DiskUsage::Sizes{{"/", 10 * GiB}}));
    EXPECT_EQ(DiskUsage::sizeMap(root, 50 * MiB, 2),
              (DiskUsage::Sizes{{"/", 10 * GiB}, {"/a", 6 * GiB}, {"/a/b", 4 * GiB}}));
    EXPECT_EQ(DiskUsage::sizeMap(root, 50 * MiB, 10),
              (DiskUsage::Sizes{{"/", 10 * GiB}, {"/a", 6 * GiB}, {"/a/b", 4 * GiB}, {"/a/b/c", 3 * GiB}}));
    EXPECT_TRUE(DiskUsage::sizeMap(locked("/l", GiB), 0, 10).empty());
    EXPECT_TRUE(DiskUsage::sizeMap(root, 11 * GiB, 10).empty());
}

// Movies comes before Movies2 and is a prefix of it as text, so a search by prefix alone would
// enter the wrong folder and miss x.
TEST(DiskUsageTree, FindFollowsWholeComponents) {
    const Node root = folder("/Users/a", 10 * GiB,
                             {folder("/Users/a/Movies", 5 * GiB, {folder("/Users/a/Movies/x", GiB)}),
                              folder("/Users/a/Movies2", 4 * GiB, {folder("/Users/a/Movies2/x", GiB)})});
    // The result points into the tree, not to a copy, so it is valid only while the tree and its
    // children vectors stay as they are.
    EXPECT_EQ(DiskUsage::find("/Users/a", root), &root);
    const Node* found = DiskUsage::find("/Users/a/Movies2/x", root);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &root.children[1].children[0]);
    EXPECT_EQ(DiskUsage::find("/Users/a/Mov", root), nullptr);
    EXPECT_EQ(DiskUsage::find("/Users/a/Movies/y", root), nullptr);
    EXPECT_EQ(DiskUsage::find("/Users", root), nullptr);
}

// A graft replaces the node of the same path and passes the difference upward. Movies falls from
// 10 to 2 GiB and its recent bytes from 3 to 1, so the home goes to 20 − 8 = 12 and 5 − 2 = 3 GiB,
// and the root to 22 and 3.
TEST(DiskUsageTree, GraftAdjustsAncestorsAndReordersTheirChildren) {
    Node tree = folder("/", 30 * GiB,
                       {folder("/Users/a", 20 * GiB,
                               {folder("/Users/a/Movies", 10 * GiB, {folder("/Users/a/Movies/old", 9 * GiB)}, 3 * GiB),
                                folder("/Users/a/Music", 6 * GiB), folder("/Users/a/Movies2", 4 * GiB)},
                               5 * GiB),
                        folder("/Applications", 8 * GiB)},
                       5 * GiB);
    const Node unchanged = tree;
    EXPECT_FALSE(DiskUsage::graft(folder("/Users/a/Mov", GiB), tree));
    EXPECT_FALSE(DiskUsage::graft(folder("/Users/b/Movies", GiB), tree));
    EXPECT_EQ(tree, unchanged);

    Node rescan = folder("/Users/a/Movies", 2 * GiB, {folder("/Users/a/Movies/new", GiB)}, GiB);
    // The old node counts 1 file, so ancestors that took on the difference would show 40 below
    // instead of 1.
    rescan.files = 40;
    ASSERT_TRUE(DiskUsage::graft(rescan, tree));
    EXPECT_EQ(tree.bytes, 22 * GiB);
    EXPECT_EQ(tree.recentBytes, 3 * GiB);
    EXPECT_EQ(tree.files, 1);
    // Valid only until the next graft, which replaces the whole tree and its children.
    const Node& home = tree.children[0];
    EXPECT_EQ(home.path, "/Users/a");
    EXPECT_EQ(home.bytes, 12 * GiB);
    EXPECT_EQ(home.recentBytes, 3 * GiB);
    EXPECT_EQ(home.files, 1);
    ASSERT_EQ(home.children.size(), 3u);
    EXPECT_EQ(home.children[0].path, "/Users/a/Music");
    EXPECT_EQ(home.children[1].path, "/Users/a/Movies2");
    EXPECT_EQ(home.children[2], rescan);
    // The smaller home stays ahead of the applications folder here, which keeps its place.
    EXPECT_EQ(tree.children[1].path, "/Applications");

    // A re-scan of the whole tree replaces it.
    const Node whole = folder("/", GiB);
    ASSERT_TRUE(DiskUsage::graft(whole, tree));
    EXPECT_EQ(tree, whole);
}

// The size rises by 3 − 1 = 2, which no longer fits in the root. For recent bytes the difference,
// highest − lowest, is itself out of range and has to be held at the highest value before it is
// added to 0.
TEST(DiskUsageTree, GraftSaturatesDamagedSizes) {
    Node tree = folder("/", std::numeric_limits<int64_t>::max(),
                       {folder("/a", 1, {}, std::numeric_limits<int64_t>::min())}, 0);
    ASSERT_TRUE(DiskUsage::graft(folder("/a", 3, {}, std::numeric_limits<int64_t>::max()), tree));
    EXPECT_EQ(tree.bytes, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(tree.recentBytes, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace norvo
