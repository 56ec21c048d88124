// The disk-usage view: the folder tree cut by depth and size, the largest files, the
// advice totals, growth and the free-space change over a week.
#include "NorvoCore/Disks/DiskUsageScan.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "tests/Snapshot/CompactFixture.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo {
namespace {

using testing::GiB;
using testing::MiB;
using testing::parsed;
using testing::TempFolder;

// The home folder is handed to the code under test, so the kind of each path does not depend on
// the machine or the user running the tests.
const std::string ownerHome = "/home/owner";
const Date scanTime = Date::fromISO8601("2026-12-15T05:41:53Z").value();

// The name is the part after the last slash. It is taken from n.path because the parameter has
// already been moved from. A path without a slash would become its own name, since npos + 1 is 0.
DiskUsage::Node folderNode(std::string path, int64_t bytes, std::vector<DiskUsage::Node> children = {},
                           std::optional<DiskUsage::Lock> lock = std::nullopt) {
    DiskUsage::Node n;
    n.path = std::move(path);
    n.name = n.path.substr(n.path.rfind('/') + 1);
    n.bytes = bytes;
    n.children = std::move(children);
    n.lock = lock;
    return n;
}

// The texts are built from the path and match no kind table, so the report test can tell that the
// view repeats the kind stored with the advice.
DiskUsage::Advice adviceItem(std::string path, int64_t bytes, DiskUsage::Safety safety) {
    DiskUsage::Kind kind;
    kind.safety = safety;
    kind.what = "what " + path;
    kind.how = "how " + path;
    return {path, "n", bytes, kind};
}

// One report that covers the edge cases of the view: folders above and below the size limit,
// locked folders at two depths, more large files than are listed, and a file without a date. Tests
// copy it and change the fields they need.
DiskUsage::Report handBuiltReport() {
    DiskUsage::Report r;
    // Free space is larger than the total here, so used space would come to -20 GiB; the view
    // writes 0 instead.
    r.volume = {"/", "Macintosh HD", 100 * GiB, 120 * GiB, 3 * GiB / 2, true, true, "apfs"};
    r.root = folderNode(ownerHome, 10 * GiB,
                        {folderNode(ownerHome + "/Projects", 5 * GiB,
                                    {folderNode(ownerHome + "/Projects/big", 200 * MiB),
                                     folderNode(ownerHome + "/Projects/tiny", 1 * MiB),
                                     folderNode(ownerHome + "/Projects/locked", 5 * MiB, {}, DiskUsage::Lock::noAccess)}),
                         folderNode(ownerHome + "/Small", 5 * MiB),
                         folderNode(ownerHome + "/Private", 5 * MiB, {}, DiskUsage::Lock::privacy)});
    // Sizes fall from 30 GiB to 1 GiB. The view lists 25 files, so the last five, of 5 GiB and
    // less, must not appear.
    for (int i = 0; i < 30; ++i) {
        DiskUsage::BigFile file{ownerHome + "/file" + std::to_string(i) + ".dmg", (30 - i) * GiB, scanTime};
        if (i == 0) file.modified.reset();
        r.bigFiles.push_back(file);
    }
    r.advice = {adviceItem(ownerHome + "/Library/Caches", GiB, DiskUsage::Safety::safe),
                adviceItem(ownerHome + "/Projects/build", GiB / 2, DiskUsage::Safety::safe),
                adviceItem(ownerHome + "/Movies", 2 * GiB, DiskUsage::Safety::review)};
    r.skipped = {folderNode(ownerHome + "/Library/Mail", 0)};
    r.fullDiskAccess = false;
    r.date = scanTime;
    r.seconds = 12.9;
    r.complete = true;
    r.recent = {{ownerHome + "/Projects", "Projects", 3 * GiB / 2}};
    return r;
}

// The kind-dependent keys of an entry, as the kind table gives them for the owner's home.
Json entry(const std::string& path, Json sizeGB, bool withHow = false) {
    const auto kind = DiskUsage::kind(path, ownerHome);
    Json e = {{"path", path}, {"size_gb", sizeGB}, {"safety", std::string(rawValue(kind.safety))}, {"what", kind.what}};
    // The way to remove something is given in the growth list, but not in the tree or among the
    // largest files.
    if (withHow) e["how"] = kind.how;
    return e;
}

// A locked folder has null for its size, even if its node holds some bytes, and carries the reason
// next to it.
Json lockedEntry(const std::string& path, const std::string& why) {
    Json e = entry(path, nullptr);
    e["not_counted"] = why;
    return e;
}

// The test framework builds a new object for every test, so each one starts with its own store
// folder and a clock standing at the scan time.
class CompactDisk : public ::testing::Test {
protected:
    Json report(const DiskUsage::Report& r, int64_t depth) const {
        return Compact::diskReport(r, depth, ownerHome, store.path(), clock);
    }

    TempFolder store;
    ManualClock clock{scanTime};
};

// At depth two the tree shows Projects with its 200 MiB folder, written as 0.2. The 1 MiB and 5
// MiB folders are cut. Private is just as small but stays, because a locked folder directly below
// the root is exempt from the size limit; the locked one inside Projects is not.
TEST_F(CompactDisk, WholeReportAtDepthTwo) {
    const Json got = report(handBuiltReport(), 2);

    Json projects = entry(ownerHome + "/Projects", 5);
    projects["children"] = Json::array({entry(ownerHome + "/Projects/big", 0.2)});
    Json scanned = entry(ownerHome, 10);
    scanned["children"] = Json::array({projects, lockedEntry(ownerHome + "/Private", "macOS asks the owner first")});

    Json files = Json::array();
    for (int i = 0; i < 25; ++i) {
        Json file = entry(ownerHome + "/file" + std::to_string(i) + ".dmg", 30 - i);
        file["modified"] = i == 0 ? Json(nullptr) : Json("2026-12-15T05:41:53Z");
        files.push_back(file);
    }
    Json advice = Json::array();
    // Advice keeps the order of the report: 1, 0.5 and 2 GiB are not sorted by size.
    for (const auto& [path, gb, safety] : {std::tuple{"/Library/Caches", 1.0, "safe"},
                                           std::tuple{"/Projects/build", 0.5, "safe"},
                                           std::tuple{"/Movies", 2.0, "review"}})
        advice.push_back({{"path", ownerHome + path},
                          {"size_gb", gb},
                          {"safety", safety},
                          {"what", "what " + ownerHome + path},
                          {"how", "how " + ownerHome + path}});

    // The totals add up the advice by safety: 1 and 0.5 GiB make 1.5 for safe, 2 for review, and
    // keep is written as 0 although no advice has it. Seconds are cut from 12.9 to 12.
    const Json expected = {
        {"volume",
         {{"name", "Macintosh HD"},
          {"path", "/"},
          {"startup", true},
          {"external", false},
          {"total_gb", 100},
          {"used_gb", 0},
          {"free_gb", 120},
          {"purgeable_gb", 1.5},
          {"format", "apfs"}}},
        {"scanned", scanned},
        {"largest_files", files},
        {"advice", advice},
        {"advice_totals_may_overlap", {{"keep_gb", 0}, {"review_gb", 2}, {"safe_gb", 1.5}}},
        {"not_counted", {ownerHome + "/Library/Mail"}},
        {"full_disk_access", false},
        {"complete", true},
        {"seconds", 12},
        {"scanned_at", "2026-12-15T05:41:53Z"},
        {"safety_legend",
         {{"safe", "regenerates or is junk: can simply be removed (Clean up, Trash, build folders)"},
          {"review", "the owner's files, apps and backups: only the owner decides"},
          {"keep", "system, app data, libraries, cloud and backups: never delete by hand; use the way given in how"}}},
        {"grew_recently", Json::array({entry(ownerHome + "/Projects", 1.5, true)})},
        {"grew_recently_basis", "files created or changed in the last 7 days (no earlier scan to compare with yet)"}};
    EXPECT_EQ(parsed(Compact::json(got)), expected) << Compact::json(got, true);
    // The search in the raw text also fixes the order of the keys and the form of the numbers:
    // whole values carry no decimal part.
    EXPECT_NE(Compact::json(got).find(R"("keep_gb":0,"review_gb":2,"safe_gb":1.5)"), std::string::npos);
}

// The depth counts levels below the root. At 0 the root stands alone, without a "children" key,
// although the report has folders below it.
TEST_F(CompactDisk, DepthCutsTheTreeAndNeverLeavesAnEmptyChildrenList) {
    const auto r = handBuiltReport();
    EXPECT_EQ(report(r, 0)["scanned"], entry(ownerHome, 10));

    // One level: the kept children, without their own children; the small folder is left out.
    Json scanned = entry(ownerHome, 10);
    scanned["children"] = Json::array(
        {entry(ownerHome + "/Projects", 5), lockedEntry(ownerHome + "/Private", "macOS asks the owner first")});
    EXPECT_EQ(report(r, 1)["scanned"], scanned);

    // Every child below the cut: no "children" key at all, however deep the depth.
    auto small = folderNode(ownerHome, 10 * GiB, {folderNode(ownerHome + "/a", 1 * MiB)});
    EXPECT_FALSE(Compact::node(small, 0, 100 * MiB, 5, ownerHome).contains("children"));
    // A locked node one level down is cut like any other.
    auto nested = folderNode(ownerHome, 10 * GiB,
                             {folderNode(ownerHome + "/a", GiB, {folderNode(ownerHome + "/a/x", 1, {}, DiskUsage::Lock::noAccess)})});
    EXPECT_FALSE(Compact::node(nested, 0, 100 * MiB, 5, ownerHome)["children"][0].contains("children"));
}

TEST_F(CompactDisk, LargeRootsCutAtHalfAPercent) {
    // 100 GiB: the limit is 512 MiB, so one byte less is left out.
    auto r = handBuiltReport();
    // The two folders differ by one byte around the limit. The comparison includes the limit
    // itself, so exactly 536870912 bytes is kept.
    r.root = folderNode(ownerHome, 100 * GiB,
                        {folderNode(ownerHome + "/below", 536870911), folderNode(ownerHome + "/at", 536870912)});
    const Json children = report(r, 1)["scanned"]["children"];
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]["path"], ownerHome + "/at");
}

// Free space was 34896609280 bytes, or 32.5 GiB, seven days before the clock's time, and is 20 GiB
// now: a change of -12.5. The "\/" in the stored text is JSON's escaped form of "/", the path of
// the volume. With an earlier scan date set, the growth basis names that date instead of the
// seven-day window.
TEST_F(CompactDisk, GrowthBasisDurationAndFreeChange) {
    auto r = handBuiltReport();
    r.recentSince = Date::fromISO8601("2026-12-01T00:00:00Z");
    r.seconds = std::numeric_limits<double>::quiet_NaN();
    r.volume.freeBytes = 20 * GiB;
    store.write("disk-history/free.json", R"([{"date": "2026-12-08T05:41:53Z", "path": "\/", "free": 34896609280}])");
    const Json got = report(r, 0);
    EXPECT_EQ(got["grew_recently_basis"], "grown since the scan of 2026-12-01T00:00:00Z");
    EXPECT_EQ(got["seconds"], 0);
    EXPECT_EQ(got["free_change_gb"], -12.5);
    EXPECT_EQ(got["free_change_since"], "2026-12-08T05:41:53Z");
    EXPECT_EQ(got["volume"]["used_gb"], 80);
    EXPECT_NE(Compact::json(got), "{}");

    // Without the history the two keys are absent, not null.
    std::filesystem::remove(store / "disk-history/free.json");
    const Json without = report(r, 0);
    EXPECT_FALSE(without.contains("free_change_gb"));
    EXPECT_FALSE(without.contains("free_change_since"));
}

// Converting infinity or NaN to an integer is undefined in C++, so such durations must be caught
// before the value is cut. Finite values are cut toward zero, which turns -3.9 into -3.
TEST_F(CompactDisk, ScanTimeThatIsNotFiniteIsWrittenZero) {
    auto r = handBuiltReport();
    for (const double seconds : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()}) {
        r.seconds = seconds;
        const Json got = report(r, 0);
        // The type is checked as well, because a JSON 0.0 would compare equal to 0.
        EXPECT_TRUE(got["seconds"].is_number_integer()) << seconds;
        EXPECT_EQ(got["seconds"], 0) << seconds;
    }
    r.seconds = -3.9;
    EXPECT_EQ(report(r, 0)["seconds"], -3);
}

// The system walk's entries for a chain of `levels` folders named "d" below `root`, with one
// file of `bytes` in the last.
class ChainWalk final : public TreeWalk {
public:
    ChainWalk(std::string root, int levels, int64_t bytes) : levels_(levels), bytes_(bytes) { entry_.path = std::move(root); }
    // Each call makes one step and derives the entry from the step number. With two levels, steps
    // 0 to 2 enter folders at depths 0 to 2, step 3 gives the file at depth 3, steps 4 to 6 leave
    // the folders at depths 2 to 0, and step 7 ends the walk. The path is carried from call to
    // call, so the steps work only in this order.
    const Entry* next() override {
        if (step_ > 2 * levels_ + 2) return nullptr;
        if (step_ <= levels_) {  // down
            if (step_ > 0) entry_.path += "/d";
            entry_.depth = step_;
            entry_.kind = Kind::folderIn;
            // Each folder gets its own second number, step_ + 1. On the way up the same number is
            // found from the depth, so entering and leaving a folder agree.
            entry_.status = Status{1, static_cast<uint64_t>(step_ + 1), 2, 0, 0, std::nullopt, false};
        } else if (step_ == levels_ + 1) {  // the file
            entry_.kind = Kind::file;
            // The size is passed as a count of 512-byte blocks: 200 MiB becomes 409600.
            entry_.status = Status{1, 1, 1, bytes_ / 512, 0, std::nullopt, true};
            entry_.path += "/f";
            ++entry_.depth;
        } else {  // up
            // Cuts off the last part of the path: first the file's "/f", then one "/d" for each
            // folder left behind.
            entry_.path.resize(entry_.path.rfind('/'));
            entry_.depth = 2 * levels_ + 2 - step_;
            entry_.kind = Kind::folderOut;
            entry_.status = Status{1, static_cast<uint64_t>(entry_.depth + 1), 2, 0, 0, std::nullopt, false};
        }
        ++step_;
        // The same entry is reused by the next call, so a caller has to copy what it wants to
        // keep.
        return &entry_;
    }
    void skip() override {}

private:
    int levels_;
    int64_t bytes_;
    int step_ = 0;
    Entry entry_;
};

// The chain of 3000 folders goes through the scan, the store's encoder and decoder, and then the
// view. The "/d" parts alone would make a path of 6000 characters, so the test shows that such
// depth survives every stage.
TEST_F(CompactDisk, TheViewOfAChainDeeperThanAPathCanNameIsMadeFromItsStoredReport) {
    // Every folder of the chain holds enough to be shown, down to where the scanner folds.
    const std::string root = ownerHome + "/deep";
    testing::FakeSystemHost host;
    DiskUsage::Progress progress;
    // The walk is replaced by the made-up chain, and its keep-out argument is ignored. The
    // scanning object holds pointers to the host and the clock, so both must outlive it.
    DiskUsage::Scanning scanning{[&](const std::string& path, const TreeWalk::KeepOut&) {
                                     return std::make_unique<ChainWalk>(path, 3000, 200 * MiB);
                                 },
                                 &host, &clock, store.path()};
    const auto scanned = DiskUsage::scan(root, std::nullopt, {}, 1e9, progress, ownerHome, scanning);
    const auto text = NorvoStore::encoder().encode(scanned);
    ASSERT_TRUE(text);
    const auto stored = NorvoStore::decoder().decode<DiskUsage::Report>(*text);
    ASSERT_TRUE(stored);

    // The depth is far beyond the 3000 levels and every folder holds the full 200 MiB, so neither
    // limit of the view shortens the chain.
    const Json view = report(*stored, 100000);
    int levels = 0;
    // Taking the first child is sound because a folder with no children to show has no "children"
    // key instead of an empty list.
    for (const Json* folder = &view["scanned"]; folder->contains("children"); folder = &(*folder)["children"][0]) ++levels;
    const DiskUsage::Node* deepest = &stored->root;
    while (!deepest->children.empty()) deepest = &deepest->children[0];
    // Each level adds the two characters of "/d", so half the extra path length is the number of
    // levels. The view must reach exactly the deepest stored folder, which is the one marked as
    // folded.
    EXPECT_EQ(levels, static_cast<int>(deepest->path.size() - root.size()) / 2);
    EXPECT_EQ(deepest->folded, true);
    EXPECT_NE(Compact::json(view), "{}");
}

}  // namespace
}  // namespace norvo
