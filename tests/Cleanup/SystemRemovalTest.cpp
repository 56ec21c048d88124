/*
 * Checks what Cleanup::removeSystemItem does with the paths of one item: which identifiers it
 * handles, which paths it refuses, and which error texts it returns. CleanupHome supplies the
 * folders, the trash and the tool root, and planted scripts log how brew and xcrun are called. A
 * result without a value means the identifier is not handled here, an empty list means success,
 * and otherwise the texts follow the order of the paths given. The ownership tests run as root,
 * create entries for two users, and repeat the removal as the unprivileged one.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include "tests/Cleanup/CleanupHome.hpp"
#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/ShellChild.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::CleanupHome;
using testing::ScopedEnv;

// A missing file reads as an empty one, so a test that cares whether a tool ran at all has to ask
// for the log's existence instead.
std::string wholeFile(const fs::path& path) { return readFile(path).value_or(""); }

// Fills in just the identifier and the paths, which is all these tests need to steer a removal;
// the other fields keep their defaults.
Cleanup::Item systemItem(const std::string& id, std::vector<std::string> paths) {
    Cleanup::Item item;
    item.id = id;
    item.paths = std::move(paths);
    return item;
}

class SystemRemoval : public ::testing::Test, protected CleanupHome {
protected:
    std::optional<std::vector<std::string>> remove(const std::string& id, std::vector<std::string> paths) {
        return Cleanup::removeSystemItem(systemItem(id, std::move(paths)), *trash());
    }

    // Both variables are unset for the whole test, so whatever a planted script sees of them was
    // put there by the removal and not inherited from the machine.
    ScopedEnv noHints_{"HOMEBREW_NO_ENV_HINTS", nullptr};
    ScopedEnv noUpdate_{"HOMEBREW_NO_AUTO_UPDATE", nullptr};
};

TEST_F(SystemRemoval, ItemsOfOtherRowsAreLeftToTheRun) {
    // No value is expected here, which differs from an empty list of errors. The last name shows
    // that identifiers are compared with case: "Temp-files" is not "temp-files".
    for (const auto* id : {"old-logs", "device-support", "partial-downloads", "old-tool-versions", "yarn-cache",
                           "installers", "unavailable-simulators", "project-build-folders", "Temp-files"})
        EXPECT_FALSE(remove(id, {inHome("x")})) << id;
}

TEST_F(SystemRemoval, HomebrewCleansUpOnceWithOnlyTheNoUpdateVariable) {
    EXPECT_EQ(remove("homebrew-old", {}), std::vector<std::string>{"brew not found"});

    const fs::path log = base() / "brew.log";
    // The script appends, so a second call would show as a second line. The ${NAME-unset} form
    // prints "unset" only for a variable that is absent, which tells it apart from one set to
    // nothing.
    const auto brew = testing::writeTool(tools, "/usr/local/bin/brew",
                                         "echo \"$* update=${HOMEBREW_NO_AUTO_UPDATE-unset} "
                                         "hints=${HOMEBREW_NO_ENV_HINTS-unset}\" >> " +
                                             log.string());
    // The listed paths are not looked at: Homebrew decides afresh.
    EXPECT_EQ(remove("homebrew-old", {inHome("a"), inHome("b")}), std::vector<std::string>{});
    EXPECT_EQ(wholeFile(log), "cleanup --prune=all update=1 hints=unset\n");

    // This brew takes precedence over the one in /usr/local. Its exit code 3 appears in the error
    // text, and the unchanged log below shows that the other brew is not tried after the failure.
    testing::writeTool(tools, "/opt/homebrew/bin/brew", "exit 3");
    EXPECT_EQ(remove("homebrew-old", {}),
              std::vector<std::string>{ToolPaths::path("/opt/homebrew/bin/brew") + " cleanup --prune=all failed (3)"});
    EXPECT_EQ(wholeFile(log), "cleanup --prune=all update=1 hints=unset\n");
}

TEST_F(SystemRemoval, RuntimesAreDeletedOneByOneByTheTextAfterTheLastDot) {
    const fs::path log = base() / "xcrun.log";
    // The arguments are simctl, runtime, delete and the identifier, so $4 is the identifier. The
    // script logs before it decides, which makes the failing call for B-2 visible too.
    const auto xcrun = testing::writeTool(tools, "/usr/bin/xcrun",
                                          "echo \"$*\" >> " + log.string() + "\n[ \"$4\" = B-2 ] && exit 1\nexit 0");
    EXPECT_EQ(remove("old-simulator-runtimes", {}), std::vector<std::string>{});
    // With no paths the tool is not started at all, hence no log.
    EXPECT_FALSE(fs::exists(log));

    // The separator is the middle dot, not the full stop in "16.4": the first text gives A-1, and
    // C-3, which has no separator, is used whole. The failure of B-2 is reported but does not keep
    // C-3 from being deleted.
    EXPECT_EQ(remove("old-simulator-runtimes", {"iOS 16.4 · 20E247 · A-1", "iOS 17.0 · B-2", "C-3"}),
              std::vector<std::string>{xcrun.string() + " simctl runtime delete B-2 failed (1)"});
    EXPECT_EQ(wholeFile(log), "simctl runtime delete A-1\nsimctl runtime delete B-2\nsimctl runtime delete C-3\n");
}

TEST_F(SystemRemoval, SimulatorImagesGoToTheirOwnRemoval) {
    const std::string notAnImage = inHome("Library/Caches/thing");
    CleanupHome::makeFile(notAnImage);
    // Both identifiers lead to the same check of the path, whose refusal has its own wording, and
    // the file stays in place.
    for (const auto* id : {"simulator-images-installed", "simulator-images-spare"})
        EXPECT_EQ(remove(id, {notAnImage}),
                  std::vector<std::string>{notAnImage + ": refused (not a downloaded simulator image)"})
            << id;
    EXPECT_TRUE(fs::exists(notAnImage));
}

TEST_F(SystemRemoval, TemporaryPathsGoOnlyWhenTheyNameThemselvesInsideTheRealFolder) {
    // The folder is named through a link; its paths count only as the link resolves them.
    fs::create_directory_symlink(tmp, base() / "tmplink");
    ScopedEnv linked("TMPDIR", (base() / "tmplink").c_str());
    CleanupHome::makeFile(tmp + "/build-1/deep/a.o");
    CleanupHome::makeFile(tmp + "/linked-form.txt");
    CleanupHome::makeFile(tmp + "/old.txt");
    CleanupHome::makeFile(base() / "outside" / "keep.txt");
    fs::create_directory_symlink(base() / "outside", tmp + "/to-outside");
    CleanupHome::makeFile(inHome("not-temporary.txt"));
    const std::string viaLink = (base() / "tmplink" / "linked-form.txt").string();

    // Two of the seven paths go. The others are refused because one is spelled through the link,
    // one does not exist, one leads outside through a link, one lies in the home, and one is the
    // temporary folder itself. old.txt comes last to show that refusals do not stop the run.
    const auto errors = remove("temp-files", {tmp + "/build-1", viaLink, tmp + "/gone", tmp + "/to-outside/keep.txt",
                                              inHome("not-temporary.txt"), tmp, tmp + "/old.txt"});
    const std::string refused = ": refused (not in the temporary folder)";
    EXPECT_EQ(errors, (std::vector<std::string>{viaLink + refused, tmp + "/gone" + refused,
                                                tmp + "/to-outside/keep.txt" + refused,
                                                inHome("not-temporary.txt") + refused, tmp + refused}));
    EXPECT_FALSE(fs::exists(tmp + "/build-1"));
    EXPECT_FALSE(fs::exists(tmp + "/old.txt"));
    EXPECT_TRUE(fs::exists(tmp + "/linked-form.txt"));
    EXPECT_TRUE(fs::exists(base() / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(inHome("not-temporary.txt")));
    EXPECT_EQ(remove("temp-files", {}), std::vector<std::string>{});
}

TEST_F(SystemRemoval, TemporaryRemovalFailuresCarryTheSystemsText) {
    CleanupHome::makeFile(tmp + "/stuck/inner.txt");
    const std::string path = tmp + "/stuck";
    // The folders above must be open to the unprivileged user, or the removal would fail on the
    // way to the entry and not at it.
    fs::permissions(base(), fs::perms(0755));
    fs::permissions(tmp, fs::perms(0755));
    // The user's own entry, which the user may not change.
    ASSERT_TRUE(testing::giveToUnprivileged(path));
    ASSERT_TRUE(testing::giveToUnprivileged(path + "/inner.txt"));
    // Deleting a file needs write permission on its folder, which 0555 takes from the owner too.
    // Root would not be held back by the mode, so the removal has to run as the other user.
    fs::permissions(path, fs::perms(0555));
    EXPECT_EQ(testing::asUnprivileged([&] {
                  // The error names the entry that was asked for, not the inner file on which the
                  // removal failed.
                  return Cleanup::removeSystemItem(systemItem("temp-files", {path})) ==
                         std::vector<std::string>{path + ": Permission denied"};
              }),
              0);
    EXPECT_TRUE(fs::exists(path + "/inner.txt"));
    // Write permission is given back so that the test's folders can be deleted afterwards.
    fs::permissions(path, fs::perms(0755));
}

TEST_F(SystemRemoval, TheSharedTemporaryFolderGivesOnlyTheUsersOwnEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "an entry of another user needs root to make";
    // With TMPDIR unset the real /tmp is used, so this test has to remove what it makes there.
    ScopedEnv shared("TMPDIR", nullptr);
    const std::string sharedRoot = fs::canonical("/tmp").string();
    std::string theirs = sharedRoot + "/norvo-removal-XXXXXX";
    ASSERT_NE(::mkdtemp(theirs.data()), nullptr);
    // mkdtemp makes a folder only its owner can enter. Opening it lets the other user reach a.txt,
    // so that the refusal rests on ownership and not on a path that cannot be read.
    fs::permissions(theirs, fs::perms(0755));
    CleanupHome::makeFile(theirs + "/a.txt");
    const std::string refused = ": refused (not in the temporary folder)";

    // Root shares the folder with the system's services: nothing of it is root's to clean.
    EXPECT_EQ(Cleanup::removeSystemItem(systemItem("temp-files", {theirs})),
              std::vector<std::string>{theirs + refused});
    EXPECT_EQ(testing::asUnprivileged([&] {
                  std::string mine = sharedRoot + "/norvo-mine-XXXXXX";
                  if (::mkdtemp(mine.data()) == nullptr) return false;
                  std::ofstream(mine + "/x") << "x";
                  // The user's own entry stands between two of root's, and only it may go: the two
                  // refusals must come back in order and leave it unaffected.
                  const auto errors =
                      Cleanup::removeSystemItem(systemItem("temp-files", {theirs + "/a.txt", mine, theirs}));
                  return errors == std::vector<std::string>{theirs + "/a.txt" + refused, theirs + refused} &&
                         !fs::exists(mine);
              }),
              0);
    EXPECT_TRUE(fs::exists(theirs + "/a.txt"));
    fs::remove_all(theirs);
}

// Another user's entry is neither offered nor removed, whatever the temporary folder and
// however it is named, and stays whole; the user's own entry goes, but root owns nothing in a
// shared folder (its entries there belong to the system's services too).
TEST_F(SystemRemoval, AnotherUsersTemporaryEntryIsNeverOfferedNorRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "an entry of another user needs root to make";
    fs::permissions(base(), fs::perms(0755));
    // The first kind is a private folder of the acting user, the second a sticky folder open to
    // all, made here, and the third the real /tmp. Each is tried as root and as the unprivileged
    // user.
    enum class Kind { own, sticky, systemTmp };
    const struct {
        Kind kind;
        bool unprivileged;
    } cases[] = {{Kind::own, false},    {Kind::own, true},       {Kind::sticky, false},
                 {Kind::sticky, true}, {Kind::systemTmp, false}, {Kind::systemTmp, true}};
    const std::string refused = ": refused (not in the temporary folder)";
    int number = 0;
    for (const auto& [kind, unprivileged] : cases) {
        const uid_t user = unprivileged ? testing::unprivilegedID : 0;
        const uid_t other = unprivileged ? 0 : testing::unprivilegedID;
        const bool shared = kind != Kind::own;
        // The folder, and an entry in it of the user's and of the other user's.
        std::string folder = (base() / ("temporary-" + std::to_string(++number))).string();
        // Gives an empty string on failure. The folder is captured by reference, so the lambda
        // sees the value assigned for /tmp below although it is defined earlier.
        const auto entry = [&](const std::string& name) {
            std::string path = folder + "/norvo-" + name + "-XXXXXX";
            return ::mkdtemp(path.data()) != nullptr ? path : std::string();
        };
        if (kind == Kind::systemTmp) {
            folder = fs::canonical("/tmp").string();
        } else {
            fs::create_directory(folder);
            fs::permissions(folder, shared ? fs::perms(01777) : fs::perms(0700));
            // The private folder is handed to the acting user. A shared one keeps its maker as
            // owner, as /tmp does.
            ASSERT_TRUE(shared || ::chown(folder.c_str(), user, user) == 0);
        }
        ScopedEnv tmpdir("TMPDIR", kind == Kind::systemTmp ? "/tmp" : folder.c_str());
        const std::string mine = entry("mine");
        const std::string theirsPath = entry("theirs");
        ASSERT_FALSE(mine.empty() || theirsPath.empty());
        CleanupHome::makeFile(mine + "/inner.txt");
        ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
        ASSERT_EQ(::chown((mine + "/inner.txt").c_str(), user, user), 0);
        const testing::OutsideFolder theirs(theirsPath, other);
        // Times are set last, because adding files to a folder renews its time and would make the
        // entry too recent to be offered.
        testing::setModifiedTree(mine, Date::now().adding(-10 * testing::day));
        testing::setModifiedTree(theirsPath, Date::now().adding(-10 * testing::day));

        // False only for root in a shared folder, which is two of the six cases. Root in its own
        // folder and the unprivileged user anywhere may remove their entry.
        const bool mineGoes = unprivileged || !shared;
        // Offering and removing are checked in one call as the same user, and both must agree. The
        // list is taken first, since the removal would take the user's entry out of it.
        const auto act = [&] {
            const auto offered = Cleanup::tempFiles(Date::now(), {});
            const auto has = [&](const std::string& path) {
                return std::find(offered.begin(), offered.end(), path) != offered.end();
            };
            // The file inside the other user's folder is named directly as well, so a refusal of
            // the folder cannot be got around by asking for its content. The order follows the
            // paths passed below.
            std::vector<std::string> expected{theirsPath + refused, theirsPath + "/precious.txt" + refused};
            if (!mineGoes) expected.push_back(mine + refused);
            const auto errors =
                Cleanup::removeSystemItem(systemItem("temp-files", {theirsPath, theirsPath + "/precious.txt", mine}));
            return has(mine) == mineGoes && !has(theirsPath) && errors == expected;
        };
        EXPECT_TRUE(unprivileged ? testing::asUnprivileged(act) == 0 : act()) << number;
        EXPECT_TRUE(theirs.unchanged()) << number;
        EXPECT_EQ(fs::exists(mine), !mineGoes) << number;
        // Entries in the real /tmp lie outside the test's own folders, so nothing else would
        // remove them.
        if (kind == Kind::systemTmp) {
            fs::remove_all(mine);
            fs::remove_all(theirsPath);
        }
    }
}

// Others may write into an entry of the user's own that is open to them: within it only the
// user's files go; the other user's stay whole, with the folders above them, and the entry is
// reported as not removed.
TEST_F(SystemRemoval, AnotherUsersFilesInsideTheUsersOwnEntryStay) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    fs::permissions(base(), fs::perms(0755));
    // Both directions are tried. The root round matters because the system would let root delete
    // the other user's files, so only the check of ownership keeps them.
    for (const bool unprivileged : {false, true}) {
        const uid_t user = unprivileged ? testing::unprivilegedID : 0;
        const uid_t other = unprivileged ? 0 : testing::unprivilegedID;
        const std::string folder = (base() / (unprivileged ? "tmp-user" : "tmp-root")).string();
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
        ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
        ScopedEnv tmpdir("TMPDIR", folder.c_str());
        // The user's old entry, writable by everyone, with the user's files and the other's.
        const std::string entry = folder + "/shared-scratch";
        CleanupHome::makeFile(entry + "/mine.txt");
        CleanupHome::makeFile(entry + "/deep/mine.txt");
        fs::create_directories(entry + "/deep/theirs-parent");
        // The files were made by root, so every level is handed over by itself. One left out would
        // count as another user's and stay, and the expectations below would fail.
        for (const auto& path : {entry, entry + "/mine.txt", entry + "/deep", entry + "/deep/mine.txt",
                                 entry + "/deep/theirs-parent"})
            ASSERT_EQ(::chown(path.c_str(), user, user), 0);
        fs::permissions(entry, fs::perms(0777));
        // One foreign folder lies deep and one directly in the entry, so the removal has to go on
        // past what it may not take at more than one level.
        const testing::OutsideFolder theirs(entry + "/deep/theirs-parent/theirs", other);
        const testing::OutsideFolder theirsTop(entry + "/theirs", other);
        const auto act = [&] {
            const auto errors = Cleanup::removeSystemItem(systemItem("temp-files", {entry}));
            // However many foreign files remain, a single error is reported, for the entry that
            // was asked for.
            return errors == std::vector<std::string>{entry + ": Operation not permitted"};
        };
        EXPECT_TRUE(unprivileged ? testing::asUnprivileged(act) == 0 : act()) << unprivileged;
        EXPECT_TRUE(theirs.unchanged()) << unprivileged;
        EXPECT_TRUE(theirsTop.unchanged()) << unprivileged;
        EXPECT_FALSE(fs::exists(entry + "/mine.txt")) << unprivileged;
        EXPECT_FALSE(fs::exists(entry + "/deep/mine.txt")) << unprivileged;
        // This folder is the user's, but it still holds the other user's, so it has to stay while
        // the file beside its parent chain is gone.
        EXPECT_TRUE(fs::is_directory(entry + "/deep/theirs-parent")) << unprivileged;
    }
}

TEST_F(SystemRemoval, OldAppCopiesGoToTheTrashOnlyFromAllowedPlaces) {
    const std::string downloaded = inHome("Downloads/Old.app");
    CleanupHome::makeFile(downloaded + "/Contents/Info.plist");
    const std::string plainFolder = inHome("Apps/Old");
    fs::create_directories(plainFolder);
    const std::string otherVolume = (base() / "Volumes" / "Disk" / "Old.app").string();
    fs::create_directories(otherVolume);
    CleanupHome::makeFile(base() / "elsewhere" / "Linked.app" / "Contents" / "Info.plist");
    fs::create_directory_symlink(base() / "elsewhere", inHome("Linked"));
    const std::string throughLink = inHome("Linked/Linked.app");

    // Each refused path breaks a different condition: no .app ending, a place outside the home, a
    // way through a link, and a missing item. The accepted one comes last and must still be moved
    // after four refusals.
    const auto errors =
        remove("old-app-versions", {plainFolder, otherVolume, throughLink, inHome("Gone.app"), downloaded});
    EXPECT_EQ(errors, (std::vector<std::string>{plainFolder + ": refused", otherVolume + ": refused",
                                                throughLink + ": refused", inHome("Gone.app") + ": refused"}));
    EXPECT_FALSE(fs::exists(downloaded));
    // The copy is moved with its content and gets an info file, so it can be restored. The refused
    // ones stay where they were.
    EXPECT_TRUE(fs::exists(trashFolder + "/files/Old.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(trashFolder + "/info/Old.app.trashinfo"));
    EXPECT_TRUE(fs::exists(plainFolder));
    EXPECT_TRUE(fs::exists(otherVolume));
    EXPECT_TRUE(fs::exists(base() / "elsewhere" / "Linked.app"));
}

}  // namespace
}  // namespace norvo
