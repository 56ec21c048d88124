// Moves to the Trash, and deletions out of it, made through the folder the path guard opened:
// a folder swapped for a link between the walk and the act, once or racing, never sends the
// act outside, and the item is always either where it was or in the Trash.
#include "NorvoCore/Cleanup/Cleanup.hpp"
#include "NorvoCore/Cleanup/UninstallRemoval.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include "tests/Cleanup/CleanupHome.hpp"
#include "tests/support/MountNamespace.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/Cleanup/SwapRace.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Runs `act` in the Trash's move, after the guard's walk and before the rename: the moment a
// check by name and a move by name would disagree.
class SwappingTrash final : public Trash {
public:
    SwappingTrash(Trash& inner, std::function<void()> act) : inner_(inner), act_(std::move(act)) {}
    std::expected<Placed, PlatformError> move(const std::string& path) override {
        act_();
        return inner_.move(path);
    }
    std::expected<Placed, PlatformError> moveEntry(int folder, const std::string& name,
                                                   const std::string& path) override {
        act_();
        return inner_.moveEntry(folder, name, path);
    }

private:
    Trash& inner_;
    std::function<void()> act_;
};

// Runs `act` once the Trash has placed the item: before a deletion out of the Trash.
class AfterMoveTrash final : public Trash {
public:
    AfterMoveTrash(Trash& inner, std::function<void()> act) : inner_(inner), act_(std::move(act)) {}
    std::expected<Placed, PlatformError> move(const std::string& path) override { return inner_.move(path); }
    std::expected<Placed, PlatformError> moveEntry(int folder, const std::string& name,
                                                   const std::string& path) override {
        auto placed = inner_.moveEntry(folder, name, path);
        act_();
        return placed;
    }

private:
    Trash& inner_;
    std::function<void()> act_;
};

class NoScripts final : public ScriptRunner {
public:
    Result run(const std::string&) override { return {ScriptRunner::Outcome::ran, std::nullopt}; }
};

// A root with "Downloads/precious.txt" (the user's, reading "mine") and a Trash, and an
// outside folder holding a file of the same name; all of it `owner`'s, so that the
// unprivileged user could change the outside folder if an act were led there.
struct TrashTree {
    explicit TrashTree(uid_t owner) : outside(temp / "outside", owner) {
        fs::permissions(temp.path(), fs::perms(0755));
        temp.write("home/Downloads/precious.txt", "mine");
        fs::create_directories(trashFolder);
        testing::giveTo(root, owner, true);
    }

    // How many copies of the user's file there are: in its folder (wherever that stands now,
    // through `real`) and in the Trash.
    int copies(int real) const {
        int found = 0;
        struct stat status {};
        if (::fstatat(real, "precious.txt", &status, AT_SYMLINK_NOFOLLOW) == 0) ++found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(trashFolder + "/files", error))
            if (readFile(entry.path()) == "mine") ++found;
        return found;
    }

    TempFolder temp;
    std::string root = (temp / "home").string();
    std::string parent = root + "/Downloads";
    std::string item = parent + "/precious.txt";
    std::string trashFolder = root + "/Trash";  // in the owner's folder, where the owner may swap it
    testing::OutsideFolder outside;
};

TEST(GuardedTrash, AFolderSwappedForALinkJustBeforeTheMoveLeadsNowhere) {
    for (const bool unprivileged : testing::asUsers) {
        for (const bool forGood : {false, true}) {
            TrashTree tree(unprivileged ? testing::unprivilegedID : ::geteuid());
            const bool done = testing::runAs(unprivileged, [&] {
                const auto inner = Trash::at(tree.trashFolder);
                SwappingTrash trash(*inner, [&] { (void)testing::swapForLink(tree.parent, tree.outside.path()); });
                NoScripts scripts;
                const std::vector<std::string> roots{tree.root};
                if (forGood) {
                    const auto deleted = Uninstall::deleteNow(tree.item, roots, trash, scripts);
                    // Deleted for good, as asked: the user's own file, from where it really was.
                    return deleted && *deleted && !fs::exists(tree.parent + ".real/precious.txt");
                }
                const auto moved = Uninstall::moveToTrash(tree.item, roots, trash, scripts);
                return moved && !fs::exists(tree.parent + ".real/precious.txt") &&
                       readFile(tree.trashFolder + "/files/precious.txt") == "mine" &&
                       readFile(tree.trashFolder + "/info/precious.txt.trashinfo")
                           .value_or("")
                           .find("Path=" + tree.item + "\n") != std::string::npos;
            });
            EXPECT_TRUE(done) << unprivileged << forGood;
            EXPECT_TRUE(tree.outside.unchanged()) << unprivileged << forGood;
        }
    }
}

TEST(GuardedTrash, RacingSwapsNeverReachTheOutsideFolderNorLoseTheItem) {
    for (const bool unprivileged : testing::asUsers) {
        TrashTree tree(unprivileged ? testing::unprivilegedID : ::geteuid());
        const bool held = testing::runAs(unprivileged, [&] {
            const auto trash = Trash::at(tree.trashFolder);
            NoScripts scripts;
            int moved = 0;
            testing::SwapRace race(tree.parent, tree.outside.path());
            for (int round = 0; round < 300; ++round) {
                if (!testing::writeAt(race.real, "precious.txt", "mine")) return false;
                if (Uninstall::moveToTrash(tree.item, {tree.root}, *trash, scripts)) ++moved;
                if (tree.copies(race.real) != 1 || !tree.outside.unchanged()) {
                    std::fprintf(stderr, "round %d: %d copies\n", round, tree.copies(race.real));
                    return false;
                }
                for (const char* folder : {"/files", "/info"}) {
                    std::error_code error;
                    for (const auto& entry : fs::directory_iterator(tree.trashFolder + folder, error))
                        fs::remove_all(entry.path());
                }
            }
            return moved > 0;
        });
        EXPECT_TRUE(held) << unprivileged;
        EXPECT_TRUE(tree.outside.unchanged()) << unprivileged;
    }
}

TEST(GuardedTrash, AMountedFolderOrItemIsNeverMoved) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    for (const bool unprivileged : testing::asUsers) {
        TrashTree tree(unprivileged ? testing::unprivilegedID : ::geteuid());
        const std::string mounted = tree.root + "/Mounted";
        fs::create_directories(mounted);
        ASSERT_EQ(::lchown(mounted.c_str(), unprivileged ? testing::unprivilegedID : ::geteuid(), 0), 0);
        const auto ran = testing::withBindMounts({{tree.outside.path(), mounted}}, [&] {
            if (unprivileged && !testing::becomeUnprivileged()) return false;
            const auto trash = Trash::at(tree.trashFolder);
            NoScripts scripts;
            bool refused = true;
            for (const auto& path : {mounted, mounted + "/precious.txt"}) {
                const auto moved = Uninstall::moveToTrash(path, {tree.root}, *trash, scripts);
                refused = refused && !moved && moved.error().code == EXDEV;
            }
            return refused;
        });
        if (!ran) GTEST_SKIP() << ran.error();
        EXPECT_EQ(*ran, 0) << unprivileged;
        EXPECT_TRUE(tree.outside.unchanged()) << unprivileged;
    }
}

// The item just placed in the Trash is deleted from the trash folder the move opened: a trash
// folder replaced by a link to a folder of the same layout leads the deletion nowhere.
TEST(GuardedTrash, DeletingFromTheTrashActsOnTheFolderTheMoveOpened) {
    for (const bool unprivileged : testing::asUsers) {
        const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
        TrashTree tree(owner);
        const fs::path decoy = tree.temp / "decoy";
        fs::create_directories(decoy);
        testing::giveTo(decoy, owner);
        const testing::OutsideFolder decoyFiles(decoy / "files", owner);
        const bool done = testing::runAs(unprivileged, [&] {
            const auto inner = Trash::at(tree.trashFolder);
            bool swapped = false;
            NoScripts scripts;
            AfterMoveTrash after(*inner, [&] { swapped = testing::swapForLink(tree.trashFolder, decoy); });
            const auto deleted = Uninstall::deleteNow(tree.item, {tree.root}, after, scripts);
            return swapped && deleted && *deleted && !fs::exists(tree.trashFolder + ".real/files/precious.txt") &&
                   !fs::exists(tree.item);
        });
        EXPECT_TRUE(done) << unprivileged;
        EXPECT_TRUE(decoyFiles.unchanged()) << unprivileged;
        EXPECT_TRUE(tree.outside.unchanged()) << unprivileged;
    }
}

// The clean-up's Trash items, its own and the old app copies, go the same way.
class GuardedCleanupTrash : public ::testing::Test, protected testing::CleanupHome {};

TEST_F(GuardedCleanupTrash, TrashItemsOfTheCleanUpMoveFromTheCheckedFolder) {
    const testing::OutsideFolder outside(base() / "outside");
    makeFile(inHome("Downloads/precious.txt"));
    makeFile(inHome("Apps/Old.app/Contents/Info.plist"));
    fs::create_directories(base() / "outside-apps/Old.app");
    const testing::OutsideFolder outsideApp(base() / "outside-apps/Old.app/Contents");

    // Swapped after the clean-up's own checks, within the Trash's move.
    fs::path swapped = inHome("Downloads");
    fs::path target = outside.path();
    SwappingTrash swapping(*trash(), [&] { (void)testing::swapForLink(swapped, target); });
    Cleanup::Item item;
    item.id = "installers";
    item.removal = Cleanup::Removal::trash;
    item.paths = {inHome("Downloads/precious.txt")};
    const auto result = Cleanup::clean({item}, {"installers"}, "owner", "", false, false, swapping, store);
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_TRUE(fs::exists(trashFolder + "/files/precious.txt"));
    EXPECT_FALSE(fs::exists(inHome("Downloads.real/precious.txt")));
    EXPECT_TRUE(outside.unchanged());

    swapped = inHome("Apps");
    target = base() / "outside-apps";
    Cleanup::Item apps;
    apps.id = "old-app-versions";
    apps.paths = {inHome("Apps/Old.app")};
    const auto errors = Cleanup::removeSystemItem(apps, swapping);
    ASSERT_TRUE(errors);
    EXPECT_TRUE(errors->empty()) << errors->front();
    EXPECT_TRUE(fs::exists(trashFolder + "/files/Old.app/Contents/Info.plist"));
    EXPECT_TRUE(outsideApp.unchanged());
}

}  // namespace
}  // namespace norvo
