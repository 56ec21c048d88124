/*
 * Drives the cleanup list from a fake home folder to finished items: what is found on disk, how it
 * is sized, which items fall under the size floor and in which order the rest appear. Files are
 * real, but sizes come from a scripted measurer, processes from a fake table and Homebrew's answer
 * from a small stub script. The fixture gives paths without a scripted size 100 MiB, so a test
 * that ignores sizes still clears the floor. The later tests call the measuring step directly to
 * pin down its serial and parallel passes, and the last goes through the preview with a
 * configuration.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "tests/Cleanup/CleanupHome.hpp"
#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/ShellChild.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::CleanupHome;
using testing::ListMeasurer;

// Items hold bytes while the measurer speaks in KiB, so expected values use this constant and
// scripted sizes use the next one.
constexpr int64_t listMiB = 1'048'576;
constexpr int64_t listKiBPerMiB = 1024;
using testing::day;

std::vector<std::string> idsOf(const std::vector<Cleanup::Item>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// The pointer leads into the given vector: it is null when no item has that id, and it must not be
// used after the vector has changed or gone.
const Cleanup::Item* itemNamed(const std::vector<Cleanup::Item>& items, const std::string& id) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const Cleanup::Item& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

class ItemList : public ::testing::Test, protected CleanupHome {
protected:
    // 100 MiB in KiB, well above the 20 MiB floor, for paths that have no size of their own in the
    // measurer.
    ItemList() { measurer_.fallback = 100 * listKiBPerMiB; }

    // No roots means the built-in defaults, which is different from an empty list of roots.
    // Measurer and process table are the fixture's, so a test sets them up before calling this.
    std::vector<Cleanup::Item> list(const std::optional<std::vector<std::string>>& roots = std::nullopt,
                                    bool userFolders = false, double timeout = 7.5) {
        return Cleanup::items(roots, userFolders, timeout, measurer_.measurer(), table());
    }

    // A project under `root` (relative to the home) idle for ten days, with a dependency folder.
    std::string idleProject(const std::string& root) {
        const fs::path project = inHome(root) + "/app";
        makeFile(project / "package.json");
        makeFile(project / "node_modules" / "left-pad" / "index.js");
        // Must come after the files are made, because creating them sets fresh modification times
        // and the project would no longer look idle. The returned dependency folder is the path
        // the item is expected to carry.
        testing::setModifiedTree(project, old_);
        return (project / "node_modules").string();
    }

    void brewFrees(const std::string& bytes) {
        // Stands in for the real brew with a script that prints its dry-run wording. The number
        // goes in directly before the "B", as plain bytes, so a test can set the estimate to the
        // exact byte. Calling this again replaces the previous answer.
        testing::writeTool(tools, "/opt/homebrew/bin/brew",
                           "echo 'Would remove: " + inHome("Library/Caches/Homebrew/old.tar.gz") +
                               " (1KB)'\necho '==> This operation would free approximately " + bytes +
                               "B of disk space.'");
    }

    const Date old_ = Date::now().adding(-10 * day);
    ListMeasurer measurer_;
};

TEST_F(ItemList, CatalogueFoldersCountOnlyWhenTheyAreRealFoldersHoldingSomething) {
    fs::create_directories(inHome("Library/Caches/Yarn"));                // empty
    makeFile(inHome("Library/Caches/pip/.hidden"));                       // only a hidden entry
    makeFile(inHome("Library/Caches/go-build"));                          // a file, not a folder
    makeFile(base() / "elsewhere" / "cache" / "blob");                    // reached through a link
    fs::create_directories(inHome(".npm"));
    fs::create_directory_symlink(base() / "elsewhere" / "cache", inHome(".npm/_cacache"));
    makeFile(inHome("Library/Caches/CocoaPods/Specs/a"));

    const auto items = list();
    // Both survivors have the fallback size, so catalogue order decides between them. The pip
    // folder counts although its one entry is hidden.
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"cocoapods-cache", "pip-cache"}));
    EXPECT_EQ(items[0].paths, std::vector<std::string>{inHome("Library/Caches/CocoaPods")});
    EXPECT_EQ(items[0].bytes, 100 * listMiB);
    EXPECT_EQ(items[1].title, "pip cache");
}

TEST_F(ItemList, TheFloorIsTwentyMebibytesExactly) {
    makeFile(inHome("Library/Caches/Yarn/a"));
    measurer_.sizes[inHome("Library/Caches/Yarn")] = 20 * listKiBPerMiB;  // 20,971,520 bytes
    // One byte short of 20 * 1,048,576 = 20,971,520, so the Homebrew item is dropped while Yarn,
    // exactly at the floor, is kept.
    brewFrees("20971519");
    auto items = list();
    EXPECT_EQ(idsOf(items), std::vector<std::string>{"yarn-cache"});
    EXPECT_EQ(items[0].bytes, 20'971'520);

    brewFrees("20971520");
    items = list();
    // Now both are exactly at the floor and both stay. With equal sizes the catalogue item
    // precedes the one that Homebrew reports.
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"yarn-cache", "homebrew-old"}));
    EXPECT_EQ(items[1].bytes, 20'971'520);
    // Homebrew's own estimate is taken as it is: its paths are not measured again.
    for (const auto& call : measurer_.calls()) EXPECT_FALSE(call.path.starts_with(inHome("Library/Caches/Homebrew")));
}

TEST_F(ItemList, AnUnmeasuredItemStaysLastWithoutASize) {
    makeFile(inHome("Library/Caches/Yarn/a"));
    makeFile(inHome("Library/Caches/pip/a"));
    makeFile(inHome("Library/Caches/go-build/a"));
    measurer_.sizes[inHome("Library/Caches/Yarn")] = std::nullopt;  // du timed out
    measurer_.sizes[inHome("Library/Caches/pip")] = 30 * listKiBPerMiB;
    measurer_.sizes[inHome("Library/Caches/go-build")] = 0;  // measured empty: below the floor
    const auto items = list(std::nullopt, false, 3.5);
    // Unknown and zero are different results: go-build was measured at 0 and falls below the
    // floor, while Yarn has no figure to compare and is kept, behind the items that have one.
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"pip-cache", "yarn-cache"}));
    EXPECT_FALSE(items[1].bytes);
    // The caller's timeout reaches the measurer unchanged for items with few paths.
    for (const auto& call : measurer_.calls()) EXPECT_EQ(call.seconds, 3.5) << call.path;
}

TEST_F(ItemList, EqualSizesKeepCatalogueThenDynamicThenSystemOrder) {
    makeFile(inHome("Library/Caches/Yarn/a"));
    makeFile(inHome("Library/Developer/Xcode/DerivedData/a"));
    makeFile(inHome("Library/Caches/pip/a"));
    // Only pip gets a size of its own. It comes first by size alone, and the other four tie at 100
    // MiB, which leaves their order to the rule under test.
    measurer_.sizes[inHome("Library/Caches/pip")] = 200 * listKiBPerMiB;
    idleProject("Developer");
    const std::string log = inHome("Library/Logs/app/old.log");
    makeFile(log);
    testing::setModified(log, Date::now().adding(-40 * day));

    const auto items = list();
    // Derived data precedes Yarn although Yarn's folder was made first: the catalogue's order
    // counts, not that of the disk. The project folders follow as a dynamic item and the logs as a
    // system one.
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"pip-cache", "xcode-derived-data", "yarn-cache",
                                                      "project-build-folders", "old-logs"}));
    EXPECT_EQ(itemNamed(items, "old-logs")->paths, std::vector<std::string>{log});
}

TEST_F(ItemList, WithoutUserFoldersNoInstallersAndNoRootsInProtectedFolders) {
    const std::string installer = inHome("Downloads/Tool.dmg");
    makeFile(installer);
    testing::setModified(installer, old_);
    // This is one of the default roots, yet it lies in a protected folder, so the project is found
    // only when user folders are allowed.
    const std::string inDocuments = idleProject("Documents/GitHub");

    auto items = list();
    EXPECT_EQ(idsOf(items), std::vector<std::string>{});
    items = list(std::nullopt, true);
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"installers", "project-build-folders"}));
    EXPECT_EQ(itemNamed(items, "installers")->paths, std::vector<std::string>{installer});
    EXPECT_EQ(itemNamed(items, "project-build-folders")->paths, std::vector<std::string>{inDocuments});

    // A configured root on the Desktop is dropped just the same.
    const std::string onDesktop = idleProject("Desktop/work");
    EXPECT_EQ(idsOf(list(std::vector<std::string>{"~/Desktop/work"})), std::vector<std::string>{});
    // The configured root replaces the defaults, so the project under Documents, still on disk,
    // must not appear among the paths.
    items = list(std::vector<std::string>{"~/Desktop/work"}, true);
    ASSERT_NE(itemNamed(items, "project-build-folders"), nullptr);
    EXPECT_EQ(itemNamed(items, "project-build-folders")->paths, std::vector<std::string>{onDesktop});
}

TEST_F(ItemList, ConfiguredRootsReplaceTheDefaultsEvenWhenEmpty) {
    const std::string build = idleProject("Developer");
    // An empty list means that no folder is searched for projects. The same project is found by
    // the next call, which passes no list and gets the defaults.
    EXPECT_EQ(idsOf(list(std::vector<std::string>{})), std::vector<std::string>{});
    auto items = list();
    ASSERT_EQ(idsOf(items), std::vector<std::string>{"project-build-folders"});
    EXPECT_EQ(items[0].paths, std::vector<std::string>{build});
}

TEST_F(ItemList, ARunningProgramMarksItsItemBusy) {
    makeFile(inHome("Library/Caches/Yarn/a"));
    processes->add(40, 1, ::getuid(), "yarn");
    const auto items = list();
    ASSERT_EQ(items.size(), 1U);
    // A busy item stays in the list and carries the reason in both languages, so it can be shown
    // instead of silently vanishing.
    EXPECT_EQ(items[0].skipped, "yarn is running");
    EXPECT_EQ(items[0].skippedRu, "сейчас работает yarn");
}

TEST_F(ItemList, TemporaryEntriesThatTheUsersProcessesRunFromAreLeftOut) {
    makeFile(tmp + "/tool/bin/run");
    makeFile(tmp + "/old.txt");
    // Both entries are made equally old, so age cannot be what separates them.
    testing::setModifiedTree(tmp + "/tool", old_);
    testing::setModified(tmp + "/old.txt", old_);
    processes->addProgram(50, "run", tmp + "/tool/bin/run");
    const auto items = list();
    ASSERT_EQ(idsOf(items), std::vector<std::string>{"temp-files"});
    // The program sits two levels down in "tool", and that is enough to keep the whole top-level
    // entry out.
    EXPECT_EQ(items[0].paths, std::vector<std::string>{tmp + "/old.txt"});
}

// ---- measuring --------------------------------------------------------------------------

Cleanup::Item itemOf(const std::string& id, std::vector<std::string> paths) {
    // The size is left unset, which marks the item as still to be measured.
    Cleanup::Item item;
    item.id = id;
    item.paths = std::move(paths);
    return item;
}

TEST_F(ItemList, ItemsOfMoreThanFiftyPathsAreMeasuredOneByOneWithTwentySeconds) {
    std::vector<std::string> fifty;
    std::vector<std::string> fiftyOne;
    // The two lists differ by one path and so sit on either side of the limit. The folders must
    // really exist, because the serial pass counts a missing path as nothing.
    for (int index = 0; index < 51; ++index) {
        const std::string folder = inHome("many/f" + std::to_string(index));
        fs::create_directories(folder);
        if (index < 50) fifty.push_back(folder);
        fiftyOne.push_back(folder);
    }
    measurer_.fallback = 2;
    std::vector<Cleanup::Item> items{itemOf("fifty", fifty), itemOf("fifty-one", fiftyOne)};
    // The item with 51 paths is second in the list but is measured first. At 2 KiB a path the
    // totals are 50 * 2,048 = 102,400 and 51 * 2,048 = 104,448 bytes.
    Cleanup::measure(items, 4.5, measurer_.measurer());
    EXPECT_EQ(items[0].bytes, 50 * 2 * 1024);
    EXPECT_EQ(items[1].bytes, 51 * 2 * 1024);
    const auto calls = measurer_.calls();
    ASSERT_EQ(calls.size(), 101U);
    // The serial pass comes first, in path order, on the caller's thread.
    for (std::size_t index = 0; index < 51; ++index)
        EXPECT_EQ(calls[index], (ListMeasurer::Call{fiftyOne[index], Cleanup::serialMeasureDeadline}));
    // For the parallel pass only the timeout is checked, which leaves the order of those calls
    // open.
    for (std::size_t index = 51; index < calls.size(); ++index) EXPECT_EQ(calls[index].seconds, 4.5);
}

TEST_F(ItemList, SerialMeasuringCountsFilesByTheirBlocksAndMissingPathsAsNothing) {
    std::vector<std::string> paths;
    for (int index = 0; index < 50; ++index) {
        const std::string file = inHome("logs/" + std::to_string(index) + ".log");
        makeFile(file, 5000);
        paths.push_back(file);
    }
    // With this path and the folder there are 52, enough for the serial pass.
    paths.push_back(inHome("logs/gone.log"));
    fs::create_directories(inHome("logs/folder"));
    paths.push_back(inHome("logs/folder"));
    measurer_.sizes[inHome("logs/folder")] = std::nullopt;  // counts 0 here, not "unmeasured"

    // The expected total is the space the files occupy, not their length of 5000 bytes each.
    // st_blocks counts units of 512 bytes: a file that fills two 4,096-byte blocks reports 16 and
    // adds 8,192. Reading it from the disk keeps the test independent of the file system's block
    // size.
    int64_t blocks = 0;
    for (int index = 0; index < 50; ++index) {
        struct stat status {};
        ASSERT_EQ(::lstat(paths[static_cast<std::size_t>(index)].c_str(), &status), 0);
        blocks += static_cast<int64_t>(status.st_blocks) * 512;
    }
    std::vector<Cleanup::Item> items{itemOf("logs", paths)};
    Cleanup::measure(items, 4.5, measurer_.measurer());
    EXPECT_EQ(items[0].bytes, blocks);
    // Just the folder reaches the measurer, with the serial pass's 20 seconds instead of 4.5;
    // files are sized without it.
    EXPECT_EQ(measurer_.calls(), (std::vector<ListMeasurer::Call>{{inHome("logs/folder"), 20}}));
}

TEST_F(ItemList, ParallelMeasuringSumsWhatWasMeasuredAndLeavesMeasuredItemsAlone) {
    auto given = itemOf("given", {"/given"});
    given.bytes = 5;
    std::vector<Cleanup::Item> items{itemOf("partly", {"/a", "/b", "/c"}), itemOf("never", {"/d"}), given};
    measurer_.sizes = {{"/a", 1}, {"/b", std::nullopt}, {"/c", 3}, {"/d", std::nullopt}};
    Cleanup::measure(items, 4.5, measurer_.measurer());
    // 1 + 3 KiB: the failed "/b" is left out of the sum, and the item still gets a size because
    // some of its paths were measured. "never" has no measured path and stays without one.
    EXPECT_EQ(items[0].bytes, 4 * 1024);
    EXPECT_FALSE(items[1].bytes);
    EXPECT_EQ(items[2].bytes, 5);
    // Four calls for "/a" to "/d" and none for "/given", whose size was already set.
    EXPECT_EQ(measurer_.calls().size(), 4U);
}

TEST_F(ItemList, PreviewTakesTheConfiguredRoots) {
    idleProject("Developer");
    NorvoConfig config;
    // Set but empty, so no project is searched for. The reset below makes it absent, which brings
    // the default roots back.
    config.projectRoots = std::vector<std::string>{};
    EXPECT_EQ(idsOf(Cleanup::preview(config, 5, false, measurer_.measurer(), table())), std::vector<std::string>{});
    config.projectRoots.reset();
    EXPECT_EQ(idsOf(Cleanup::preview(config, 5, false, measurer_.measurer(), table())),
              std::vector<std::string>{"project-build-folders"});
}

}  // namespace
}  // namespace norvo
