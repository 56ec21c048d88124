#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include "tests/Cleanup/MoveWorld.hpp"
#include "tests/support/UnprivilegedChild.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::MoveWorld;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::writeTool;

TEST(RelocationMove, ToARootAndBack) {
    MoveWorld world;
    // Taken before the move, since afterwards this path is a link; both the copy and the folder
    // brought back are compared with it.
    const auto before = Relocation::treeEntries(world.source);
    ASSERT_TRUE(before);

    const auto moved = world.move(world.source, std::nullopt, world.root);
    ASSERT_TRUE(moved) << moved.error().text;
    const std::string copy = world.root + "/Movies";
    EXPECT_TRUE(Relocation::isLink(world.source));
    EXPECT_EQ(fs::read_symlink(world.source), copy);
    EXPECT_EQ(Relocation::treeEntries(copy), before);
    // The entry comparison covers kinds, sizes and inner links, so the owner-only mode of this
    // file is checked on its own.
    EXPECT_EQ(fs::status(copy + "/deep/b.bin").permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(world.source + ".norvo-moving"));
    EXPECT_EQ(moved->destination, copy);
    EXPECT_EQ(moved->volumeName, world.root);
    // The size comes from the world's measurement and not from the files, which hold only about 5
    // KB; the space checks and action texts can thus work with gigabytes.
    EXPECT_EQ(moved->bytes, int64_t(3) << 30);
    EXPECT_EQ(moved->date, Date::since1970(1'700'000'000));
    EXPECT_EQ(world.records(), std::vector<Relocation::Record>{*moved});  // the date reads back equal
    auto actions = world.actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, "moved");
    EXPECT_EQ(actions[0].actor, "owner");
    EXPECT_EQ(actions[0].name, "Movies");
    // The detail counts in units of 2^20 bytes: 3 * 2^30 / 2^20 = 3072.
    EXPECT_EQ(actions[0].detail, "3072 MB \u2192 " + world.root);

    const auto back = world.restore(*moved);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(Relocation::isRealFolder(world.source));
    EXPECT_EQ(Relocation::treeEntries(world.source), before);
    EXPECT_EQ(fs::status(world.source + "/deep/b.bin").permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(world.root));  // a root the owner chose stays
    EXPECT_FALSE(fs::exists(world.source + ".norvo-back"));
    EXPECT_TRUE(world.records().empty());
    // Actions are read newest first: the way back is now at index 0 and the move has shifted to
    // index 1.
    actions = world.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, "moved_back");
    EXPECT_EQ(actions[0].detail, "3072 MB \u2190 " + world.root);
}

TEST(RelocationMove, ToAVolumeAndBack) {
    MoveWorld world;
    const auto before = Relocation::treeEntries(world.source);
    // The expected path is asked of Relocation itself, so the test does not fix how the
    // per-computer folder on the disk is named.
    const auto expected = Relocation::destination(world.source, world.volume, world.home);
    const auto moved = world.move(world.source, world.disk(), std::nullopt);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(moved->destination, expected);
    EXPECT_EQ(moved->volumeName, "Backup");
    EXPECT_EQ(fs::read_symlink(world.source), expected);
    EXPECT_EQ(Relocation::treeEntries(expected), before);
    EXPECT_EQ(world.actions().at(0).detail, "3072 MB \u2192 Backup");

    ASSERT_TRUE(world.restore(*moved));
    EXPECT_EQ(Relocation::treeEntries(world.source), before);
    EXPECT_TRUE(fs::is_empty(world.volume));  // the per-computer folder went with the copy
    EXPECT_TRUE(world.records().empty());
    EXPECT_EQ(world.actions().at(0).detail, "3072 MB \u2190 Backup");
}

// Every form of destination a move takes comes back whole, and the records file keeps the
// root only when one was given.
TEST(RelocationMove, EveryFormOfDestinationComesBack) {
    const struct {
        const char* what;
        bool disk;
        bool root;
        bool recordedBeforeRootsWereKept;  // a record as older versions wrote it
    } cases[] = {
        {"a disk", true, false, false},
        {"a root", false, true, false},
        {"a disk and a root", true, true, false},
        {"a root, recorded without it", false, true, true},
    };
    // Each case gets a world of its own, so a leftover copy or record of one form cannot help or
    // disturb the next.
    for (const auto& c : cases) {
        MoveWorld world;
        const auto before = Relocation::treeEntries(world.source);
        ASSERT_TRUE(before) << c.what;
        const auto onTheDisk = Relocation::destination(world.source, world.volume, world.home);
        const auto moved = world.move(world.source, c.disk ? std::optional(world.disk()) : std::nullopt,
                                      c.root ? std::optional(world.root) : std::nullopt);
        ASSERT_TRUE(moved) << c.what << ": " << moved.error().text;
        // With both a disk and a root given, the two settle different things: the disk gives the
        // name shown to the owner, while the root decides where the copy goes. A root alone is
        // shown by its path.
        EXPECT_EQ(moved->volumeName, c.disk ? "Backup" : world.root) << c.what;
        EXPECT_EQ(moved->destinationRoot, c.root ? std::optional(world.root) : std::nullopt) << c.what;
        EXPECT_EQ(moved->destination, c.root ? world.root + "/Movies" : onTheDisk) << c.what;
        EXPECT_EQ(world.records(), std::vector{*moved}) << c.what;
        auto record = *moved;
        if (c.recordedBeforeRootsWereKept) {
            // Rewrites the stored record without its root, and restores from the same reduced
            // record. The way back then has to recognise the destination with no root to compare
            // it with.
            record.destinationRoot.reset();
            ASSERT_TRUE(Relocation::saveRecords({record}, world.store));
            // The key must be absent from the file altogether; an empty value under it would fail
            // here.
            EXPECT_EQ(readFile(Relocation::recordsURL(world.store))->find("destinationRoot"), std::string::npos);
        }

        const auto back = world.restore(record);
        ASSERT_TRUE(back) << c.what << ": " << back.error().text;
        EXPECT_TRUE(Relocation::isRealFolder(world.source)) << c.what;
        EXPECT_EQ(Relocation::treeEntries(world.source), before) << c.what;  // kinds, sizes and inner links
        EXPECT_EQ(readFile(world.source + "/a.txt"), "alpha") << c.what;
        EXPECT_EQ(readFile(world.source + "/deep/b.bin"), std::string(5000, 'b')) << c.what;
        EXPECT_EQ(fs::status(world.source + "/deep/b.bin").permissions(), fs::perms(0600)) << c.what;
        EXPECT_FALSE(entryExists(moved->destination)) << c.what;
        // Both places end empty whichever one was used: the chosen root itself stays but holds
        // nothing, and the per-computer folder on the volume is gone along with the copy.
        EXPECT_TRUE(fs::is_empty(world.root)) << c.what;
        EXPECT_TRUE(fs::is_empty(world.volume)) << c.what;
        EXPECT_TRUE(world.records().empty()) << c.what;
        EXPECT_EQ(world.actions().at(0).kind, "moved_back") << c.what;
    }
}

// A root on the disk that is not there yet is made, with every missing folder above it, from
// the disk's opened mount point; the way back brings the folder home and leaves the root.
TEST(RelocationMove, ADiskAndARootNotThereYetAndBack) {
    MoveWorld world;
    const auto before = Relocation::treeEntries(world.source);
    const std::string root = world.volume + "/Backups/Moved";
    const auto moved = world.move(world.source, world.disk(), root);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(moved->destination, root + "/Movies");
    EXPECT_EQ(moved->destinationRoot, root);
    EXPECT_EQ(moved->volumeName, "Backup");
    EXPECT_EQ(fs::read_symlink(world.source), root + "/Movies");
    EXPECT_EQ(Relocation::treeEntries(root + "/Movies"), before);
    // The folders made on the way must be real ones, because a link among them could lead the copy
    // off the disk.
    EXPECT_FALSE(fs::is_symlink(world.volume + "/Backups"));
    EXPECT_FALSE(fs::is_symlink(root));

    const auto back = world.restore(*moved);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(Relocation::isRealFolder(world.source));
    EXPECT_EQ(Relocation::treeEntries(world.source), before);
    // The root outlives the way back even though the move made it; only the copy inside it goes.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(world.records().empty());
    EXPECT_EQ(world.actions().at(0).kind, "moved_back");
}

// A root alone that is not there yet is made, with every missing folder above it, from the
// nearest folder that is; the way back brings the folder home and leaves the root.
TEST(RelocationMove, ARootAloneNotThereYetAndBack) {
    const struct {
        const char* what;
        const char* below;  // the root, below the folder that is there
    } cases[] = {
        {"the root missing", "Mac"},
        {"the root and its parent missing", "Backups/Mac"},
    };
    for (const auto& c : cases) {
        MoveWorld world;
        const auto before = Relocation::treeEntries(world.source);
        const std::string root = world.root + "/" + c.below;
        const auto moved = world.move(world.source, std::nullopt, root);
        ASSERT_TRUE(moved) << c.what << ": " << moved.error().text;
        EXPECT_EQ(moved->destination, root + "/Movies") << c.what;
        EXPECT_EQ(moved->destinationRoot, root) << c.what;
        EXPECT_EQ(moved->volumeName, root) << c.what;
        EXPECT_EQ(world.records(), std::vector{*moved}) << c.what;
        EXPECT_EQ(fs::read_symlink(world.source), root + "/Movies") << c.what;
        EXPECT_EQ(Relocation::treeEntries(root + "/Movies"), before) << c.what;
        // Climbs from the root to the folder that was there at the start, which is left out. For
        // "Backups/Mac" it checks Backups/Mac, then Backups, and stops; it ends because the root
        // always lies below world.root.
        for (std::string folder = root; folder != world.root; folder = parentPath(folder))
            EXPECT_TRUE(Relocation::isRealFolder(folder)) << c.what << ": " << folder;

        const auto back = world.restore(*moved);
        ASSERT_TRUE(back) << c.what << ": " << back.error().text;
        EXPECT_TRUE(Relocation::isRealFolder(world.source)) << c.what;
        EXPECT_EQ(Relocation::treeEntries(world.source), before) << c.what;
        EXPECT_TRUE(fs::is_directory(root)) << c.what;
        EXPECT_TRUE(fs::is_empty(root)) << c.what;
        EXPECT_TRUE(world.records().empty()) << c.what;
        EXPECT_EQ(world.actions().at(0).kind, "moved_back") << c.what;
    }
}

// A process that is not dumpable (one that dropped root without a new program, or said so
// itself, as hardened programs do) lets no other process into its descriptors, its own
// children included: the copier reaches its folders through descriptors of its own, and a move
// and its way back work there as anywhere.
TEST(RelocationMove, AProcessThatIsNotDumpableMovesAndComesBack) {
    // The test runs in two roles. Without the variable it starts fresh copies of itself; with it,
    // it is such a copy and does the real work. Dropping root and dumpability change the whole
    // process for good, so they must not happen in the process that runs the other tests.
    if (const char* how = std::getenv("NORVO_UNDUMPABLE_CASE")) {
        MoveWorld world;
        if (std::string(how) == "dropped root") {
            // A skip is not a failure in GoogleTest, so a run by an ordinary user passes over this
            // case and still does the other one.
            if (::geteuid() != 0) GTEST_SKIP() << "dropping root needs root";
            // Has to come before the ids change: handing the files to another user takes root, and
            // afterwards the process could not work in its own world.
            world.giveTo(testing::unprivilegedID);
            // The order matters: groups first, then the group id, the user id last. Once setuid
            // has given root up, the process may no longer change its groups.
            ASSERT_EQ(::setgroups(0, nullptr), 0);
            ASSERT_EQ(::setgid(testing::unprivilegedID), 0);
            ASSERT_EQ(::setuid(testing::unprivilegedID), 0);
        }
        // Dropping root leaves a process not dumpable where the system keeps to its default;
        // this makes sure of it.
        ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0), 0);
        // Read back so that the rest cannot pass by mistake in a process that is still dumpable.
        ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 0);
        const auto before = Relocation::treeEntries(world.source);
        const auto moved = world.move(world.source, world.disk(), std::nullopt);
        ASSERT_TRUE(moved) << how << ": " << moved.error().text;
        EXPECT_EQ(Relocation::treeEntries(moved->destination), before) << how;
        const auto back = world.restore(*moved);
        ASSERT_TRUE(back) << how << ": " << back.error().text;
        EXPECT_TRUE(Relocation::isRealFolder(world.source)) << how;
        EXPECT_EQ(Relocation::treeEntries(world.source), before) << how;
        EXPECT_TRUE(fs::is_empty(world.volume)) << how;
        // Leaves before the lines that start copies; otherwise each copy would start further ones.
        return;
    }
    EXPECT_EQ(testing::inFreshCopy("NORVO_UNDUMPABLE_CASE", "dropped root", false), 0) << "dropped root";
    EXPECT_EQ(testing::inFreshCopy("NORVO_UNDUMPABLE_CASE", "said so", ::geteuid() == 0), 0) << "said so";
}

// Whether programs use the folder must be known before anything changes.
TEST(RelocationMove, WithoutLsofNothingMoves) {
    MoveWorld world;
    // With the script gone the tool cannot be started at all, which differs from a tool that runs
    // and finds no users. Only the latter may let a move go on.
    fs::remove(world.tools / "usr/bin/lsof");
    const auto before = Relocation::treeEntries(world.source);
    const auto result = world.move(world.source, world.disk(), std::nullopt);
    ASSERT_FALSE(result);
    // The message names the resolved path, hence canonical: the temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(result.error(), Relocation::Failure::refused("cannot tell which programs use " +
                                                           fs::canonical(world.source).string() +
                                                           ": lsof could not start (No such file or directory)"));
    EXPECT_TRUE(Relocation::isRealFolder(world.source));
    EXPECT_EQ(Relocation::treeEntries(world.source), before);
    EXPECT_TRUE(fs::is_empty(world.volume));
    EXPECT_TRUE(fs::is_empty(world.root));
    // Not even an empty records file may appear, so a refused move leaves no trace in the store.
    EXPECT_FALSE(entryExists(Relocation::recordsURL(world.store)));
    EXPECT_TRUE(world.actions().empty());
}

// Each case prepares one obstacle, runs the same move and expects one exact failure. The checks
// after the move are shared, so they hold for refusals before copying as well as for failures once
// a copy exists.
TEST(RelocationMove, RefusalsAndFailuresChangeNothing) {
    using Relocation::Failure;
    const struct Case {
        const char* what;
        // The return value also picks the destination: a disk sends the move there, an empty
        // optional sends it to world.root. The function may change the world first, for example by
        // replacing a tool.
        std::function<std::optional<Relocation::Disk>(MoveWorld&)> prepare;  // the volume; none: the root
        Failure failure;
    } cases[] = {
        {"a problem of the volume",
         [](MoveWorld& w) {
             // The disk has zero bytes free as well, yet the expected text names the problem, so
             // the problem takes precedence over the lack of space.
             auto disk = w.disk(0);
             disk.problem = "read-only";
             return std::optional(disk);
         },
         Failure::refused("Backup: read-only")},
        {"10 GiB onto 11 GiB free",
         [](MoveWorld& w) {
             // The need is the size, a tenth of it and 1,000,000,000 bytes: 10,737,418,240 +
             // 1,073,741,824 + 1,000,000,000 = 12,811,160,064, against 11,811,160,064 free. The
             // text cuts both to whole units of 2^30, so a refusal can read "11 GB free, 11 GB
             // needed".
             w.kibibytes = int64_t(10) << 20;
             return std::optional(w.disk(int64_t(11) << 30));
         },
         Failure::refused("Backup has 11 GB free, 11 GB needed")},
        {"one byte short",
         [](MoveWorld& w) {
             // Pins the exact limit. One KiB needs 1024 + 102 + 1,000,000,000 = 1,000,001,126
             // bytes, the tenth being cut from 102.4, and the disk has one byte less. Both figures
             // lie below 2^30 and therefore show as 0 GB.
             w.kibibytes = 1;
             return std::optional(w.disk(1024 + 102 + 1000000000 - 1));
         },
         Failure::refused("Backup has 0 GB free, 0 GB needed")},
        {"a user",
         [](MoveWorld& w) {
             // The script prints lsof's field format: p starts a process, c gives its command and
             // n an open path. One program holds a file inside the folder and the other the folder
             // itself; both count, and the message lists them by name, not in the order printed.
             writeTool(w.tools, "/usr/bin/lsof",
                       "printf 'p1\\ncXcode\\nn" + w.source + "/a.txt\\np2\\ncMail\\nn" + w.source + "\\n'");
             return std::optional(w.disk());
         },
         Failure::refused("in use by Mail, Xcode; quit it first")},
        {"the copier fails",
         [](MoveWorld& w) {
             // Creates the destination before failing, so the move has a partial copy to clear
             // away. The exit status 2 reappears in the failure text.
             writeTool(w.tools, "/usr/bin/ditto", "mkdir -p \"$2\"; exit 2");
             return std::optional<Relocation::Disk>();
         },
         Failure::copyFailed("ditto 2")},
        {"the copier adds a file",
         [](MoveWorld& w) {
             // Reports success but leaves one file too many, so only the comparison of the two
             // trees can notice: 4 entries in the original, 5 in the copy. The -T makes cp fill
             // "$2" itself and not a folder inside it.
             writeTool(w.tools, "/usr/bin/ditto", "cp -a -T -- \"$1\" \"$2\" && echo x > \"$2/extra\"");
             return std::optional<Relocation::Disk>();
         },
         Failure::mismatch("the copy differs from the original (4 entries against 5); nothing was changed")},
        {"a leftover set-aside folder",
         [](MoveWorld& w) {
             // The leftover is empty on purpose: a plain rename would silently replace an empty
             // folder, but the move has to stop with "File exists".
             fs::create_directories(w.source + ".norvo-moving");
             return std::optional<Relocation::Disk>();
         },
         Failure::linkFailed("could not set the original aside: File exists")},
    };
    for (const auto& c : cases) {
        MoveWorld world;
        const auto to = c.prepare(world);
        const auto before = Relocation::treeEntries(world.source);
        // Exactly one destination is passed, the prepared disk or the root, so a failure cannot
        // come from combining the two.
        const auto result = world.move(world.source, to, to ? std::nullopt : std::optional(world.root));
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().text, c.failure.text) << c.what;
        EXPECT_EQ(result.error(), c.failure) << c.what;
        EXPECT_TRUE(Relocation::isRealFolder(world.source)) << c.what;
        EXPECT_EQ(Relocation::treeEntries(world.source), before) << c.what;
        EXPECT_TRUE(fs::is_empty(world.root)) << c.what;
        // Counts entries at every depth, so an empty per-computer folder left behind by a failed
        // move would show up too.
        EXPECT_EQ(Relocation::treeEntries(world.volume)->size(), 0u) << c.what;  // no copy, no folder left
        EXPECT_TRUE(world.records().empty()) << c.what;
        EXPECT_TRUE(world.actions().empty()) << c.what;
    }
}

TEST(RelocationMove, RefusesWhatIsNotAFolderOfTheHome) {
    MoveWorld world;
    fs::create_directories(world.temp / "elsewhere");
    // This link leads to a folder that could be moved by its own path. It is refused all the same,
    // because the source itself has to be a real folder.
    fs::create_directory_symlink(world.source, world.home + "/Link");
    fs::create_directory_symlink(world.temp / "elsewhere", world.home + "/Outside");
    const std::string linkText = world.home + "/Link is not a folder here";
    EXPECT_EQ(world.move(world.home + "/Link", std::nullopt, world.root).error(),
              Relocation::Failure::refused(linkText));
    const auto outside = world.move((world.temp / "elsewhere").string(), std::nullopt, world.root);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().which, Relocation::Failure::Case::refused);
    // A folder reached through a parent link that leads out of the home.
    fs::create_directories(world.temp / "elsewhere/Deep");
    // As text this path lies below the home, but it resolves outside it. Comparing path prefixes
    // would let it through, so the resolved location has to decide.
    const auto throughLink = world.move(world.home + "/Outside/Deep", std::nullopt, world.root);
    ASSERT_FALSE(throughLink);
    EXPECT_EQ(throughLink.error().which, Relocation::Failure::Case::refused);
    EXPECT_TRUE(fs::is_directory(world.temp / "elsewhere/Deep"));
    EXPECT_TRUE(fs::is_empty(world.root));
    EXPECT_TRUE(world.records().empty());
}

TEST(RelocationMove, ASecondFolderOfTheSameNameGetsAFreeName) {
    MoveWorld world;
    // Same last component as world.source but another parent, so both moves want the name "Movies"
    // in the root.
    world.temp.write("home/Other/Movies/c.txt", "other");
    const auto first = world.move(world.source, std::nullopt, world.root);
    ASSERT_TRUE(first);
    const auto second = world.move(world.home + "/Other/Movies", std::nullopt, world.root);
    ASSERT_TRUE(second) << second.error().text;
    // The taken name gets a number, starting at 2; the first copy is neither replaced nor merged
    // into.
    EXPECT_EQ(second->destination, world.root + "/Movies 2");
    EXPECT_EQ(readFile(world.root + "/Movies/a.txt"), "alpha");
    EXPECT_EQ(readFile(world.root + "/Movies 2/c.txt"), "other");
    EXPECT_EQ(world.records().size(), 2u);

    // A differing copy removes only its own destination.
    writeTool(world.tools, "/usr/bin/ditto", "cp -a -T -- \"$1\" \"$2\" && echo x > \"$2/extra\"");
    world.temp.write("home/Third/Movies/d.txt", "third");
    const auto third = world.move(world.home + "/Third/Movies", std::nullopt, world.root);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().which, Relocation::Failure::Case::mismatch);
    EXPECT_EQ(readFile(world.root + "/Movies/a.txt"), "alpha");
    EXPECT_EQ(readFile(world.root + "/Movies 2/c.txt"), "other");
    // The failed third move would have used the next free name. Its folder has to be gone while
    // the two earlier copies beside it keep their contents.
    EXPECT_FALSE(fs::exists(world.root + "/Movies 3"));
}

TEST(RelocationMove, AnUnstoredRecordUndoesTheMove) {
    MoveWorld world;
    // The parent folder does not exist and saving does not make it, so writing the record fails at
    // a point where the copying has already worked.
    const auto missing = world.temp / "missing" / "relocations.json";
    ScopedEnv override("KESTU_RELOCATIONS_FILE", missing.c_str());
    const auto before = Relocation::treeEntries(world.source);
    const auto result = world.move(world.source, std::nullopt, world.root);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().which, Relocation::Failure::Case::linkFailed);
    EXPECT_TRUE(result.error().text.starts_with("could not record the move: ")) << result.error().text;
    // A move without a record could not be brought back later, so everything is undone: a real
    // folder at the source, no set-aside folder and no copy in the root.
    EXPECT_TRUE(Relocation::isRealFolder(world.source));
    EXPECT_EQ(Relocation::treeEntries(world.source), before);
    EXPECT_FALSE(fs::exists(world.source + ".norvo-moving"));
    EXPECT_TRUE(fs::is_empty(world.root));
}

TEST(RelocationMove, WithTheOverrideNoActionsAndNoSpaceCheck) {
    MoveWorld world;
    const auto file = world.temp / "records.json";
    ScopedEnv override("KESTU_RELOCATIONS_FILE", file.c_str());
    // Zero free space would normally refuse the way back. The restore below succeeds, which shows
    // that the override turns that check off.
    world.setMacFree(0);
    const auto moved = world.move(world.source, world.disk(), std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(Relocation::records(world.store).size(), 1u);
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(world.restore(*moved));
    EXPECT_TRUE(world.actions().empty());
    EXPECT_TRUE(Relocation::records(world.store).empty());
}

TEST(RelocationRestore, RefusalsChangeNothing) {
    MoveWorld world;
    const auto moved = world.move(world.source, world.disk(), std::nullopt);
    ASSERT_TRUE(moved);
    const auto copyEntries = Relocation::treeEntries(moved->destination);
    // Holds every refusal to the same state: the disk copy complete, the one original record
    // stored, no action beyond that of the move, and no half-made folder at home. The record
    // passed in may be altered, but the comparison is with the one that was really stored.
    const auto check = [&](const Relocation::Record& record, const Relocation::Failure& failure, const char* what) {
        const auto result = world.restore(record);
        // A fatal assertion in a lambda ends only the lambda, so the cases after a failed one
        // still run.
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().text, failure.text) << what;
        EXPECT_EQ(result.error(), failure) << what;
        EXPECT_EQ(Relocation::treeEntries(moved->destination), copyEntries) << what;
        EXPECT_EQ(world.records(), std::vector<Relocation::Record>{*moved}) << what;
        EXPECT_EQ(world.actions().size(), 1u) << what;
        EXPECT_FALSE(fs::exists(world.source + ".norvo-back")) << what;
    };

    auto away = *moved;
    // A destination that is not there is taken as a disk that is not connected, so the message
    // asks for the disk by its recorded name.
    away.destination = world.volume + "/gone/Movies";
    check(away, Relocation::Failure::refused("connect Backup first"), "disk away");

    // du fails: the record's size counts, the margin only in the test.
    world.kibibytes = std::nullopt;
    auto big = *moved;
    big.bytes = (int64_t(5) << 30) + 1000;
    // Free space exceeds the size by 1,999,998,999 bytes and is still refused, so the margin asked
    // for is larger than that. The text gives the bare size: 5 GB needed, while the 7,368,709,119
    // bytes free are cut to 6 GB.
    world.setMacFree((int64_t(5) << 30) + 1999999999);
    check(big, Relocation::Failure::refused("the Mac has 6 GB free, 5 GB needed"), "little space");
    world.setMacFree(int64_t(1) << 40);

    writeTool(world.tools, "/usr/bin/lsof", "printf 'p1\\ncVLC\\nn" + moved->destination + "/a.txt\\n'");
    check(*moved, Relocation::Failure::refused("in use by VLC; quit it first"), "a user");
    fs::remove(world.tools / "usr/bin/lsof");
    check(*moved,
          Relocation::Failure::refused("cannot tell which programs use " + moved->destination +
                                       ": lsof could not start (No such file or directory)"),
          "no lsof");
    // Puts back an lsof that finds no users; without it the following cases would all stop at the
    // missing tool.
    world.nobodyUses();

    writeTool(world.tools, "/usr/bin/ditto", "cp -a -T -- \"$1\" \"$2\" && echo x > \"$2/extra\"");
    // Here the disk copy is the original with 4 entries, and the folder being built at home has 5.
    // That one is discarded and the disk copy stays.
    check(*moved, Relocation::Failure::mismatch("the copy differs (4 entries against 5); nothing was changed"),
          "a differing copy");
    // From here on no copier exists, so a record that wrongly got as far as copying would fail
    // with another text than the expected mismatch.
    fs::remove(world.tools / "usr/bin/ditto");

    // Hand-written records.
    const auto noMatch = [&](const Relocation::Record& record) {
        return Relocation::Failure::refused(record.source + " does not match its record; nothing was changed");
    };
    fs::create_directories(world.temp / "outside");
    auto outside = *moved;
    outside.source = (world.temp / "outside").string();
    check(outside, noMatch(outside), "a source outside the home");
    world.temp.write("home/Real/keep.txt", "mine");
    auto real = *moved;
    real.source = world.home + "/Real";
    check(real, noMatch(real), "a real folder at the source");
    real.regrows = true;  // even a regrowing record must say it stands in
    check(real, noMatch(real), "a real folder at a linked record's source");
    real.fallback = true;  // saying so is not enough: the upkeep did not make this folder
    check(real, noMatch(real), "a stale stand-in record over the owner's folder");
    real.standIn = Relocation::folderIdentity(world.home + "/Work");
    check(real, noMatch(real), "another folder's identity");
    EXPECT_EQ(readFile(world.home + "/Real/keep.txt"), "mine");
    fs::create_directories(world.temp / "foreign");
    // The folder exists and has content, so the refusal is about where it lies and not about a
    // disk that is away.
    world.temp.write("foreign/x", "x");
    auto foreign = *moved;
    foreign.destination = (world.temp / "foreign").string();
    check(foreign, noMatch(foreign), "a destination outside any per-computer folder");
    auto notInItsRoot = *moved;  // a copy that no move with this root would have made
    // Names the grandparent as the root. A move with root R puts the copy at R/Movies, while this
    // one lies a level deeper, so the record contradicts itself.
    notInItsRoot.destinationRoot = parentPath(parentPath(moved->destination));
    check(notInItsRoot, noMatch(notInItsRoot), "a destination not directly in its root");
    auto otherLink = *moved;
    otherLink.destination = parentPath(moved->destination) + "/Other";
    // The folder has to exist, or the case would end as a disk that is away. The link at the
    // source still leads to the real copy, and that disagreement is what gets refused.
    fs::create_directories(otherLink.destination);
    check(otherLink, noMatch(otherLink), "a link to elsewhere");
    EXPECT_EQ(fs::read_symlink(world.source), moved->destination);
}

TEST(RelocationRestore, AnUnstoredChangeKeepsTheDiskCopy) {
    MoveWorld world;
    const auto file = world.temp / "records" / "relocations.json";
    fs::create_directories(file.parent_path());
    ScopedEnv override("KESTU_RELOCATIONS_FILE", file.c_str());
    const auto moved = world.move(world.source, std::nullopt, world.root);
    ASSERT_TRUE(moved);
    // Done after the move, which needed the folder to store its record; only the update during the
    // way back is meant to fail.
    fs::remove_all(file.parent_path());  // the records can no longer be written
    const auto result = world.restore(*moved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().which, Relocation::Failure::Case::linkFailed);
    EXPECT_TRUE(result.error().text.starts_with("could not update the records: ")) << result.error().text;
    // The disk copy may be deleted only once the records are written, so a failed update leaves
    // the data there. The state of the source folder is not checked here.
    EXPECT_EQ(readFile(moved->destination + "/a.txt"), "alpha");
}

TEST(RelocationRestore, AHomeReachedThroughALink) {
    MoveWorld world;
    const auto linked = (world.temp / "home-link").string();
    fs::create_directory_symlink(world.home, linked);
    ScopedEnv homeVariable("HOME", linked.c_str());
    // Calls move directly so that the source path and the home both go through the link.
    const auto moved = Relocation::move("movies", "Movies", linked + "/Work/Movies", std::nullopt, world.root, false,
                                        "owner", linked, world.measure, world.host, world.clock, world.store);
    ASSERT_TRUE(moved) << moved.error().text;
    // The record holds the resolved path, so the way back works with the plain home and does not
    // depend on the link still being there.
    EXPECT_EQ(moved->source, world.source);  // where the link really stands
    const auto back = world.restore(*moved);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(Relocation::isRealFolder(world.source));
}

TEST(RelocationRestore, ReplacesTheStandInFolder) {
    MoveWorld world;
    auto moved = world.move(world.source, std::nullopt, world.root);
    ASSERT_TRUE(moved);
    // Removes only the link, not the copy it leads to; the write below then creates a real folder
    // in its place.
    fs::remove(world.source);
    world.temp.write("home/Work/Movies/meanwhile.txt", "new");
    moved->regrows = true;
    moved->fallback = true;
    // Taken after the new folder exists, because the identity has to be that of the folder
    // standing there when restore runs.
    moved->standIn = Relocation::folderIdentity(world.source);  // as the upkeep records it
    ASSERT_TRUE(Relocation::saveRecords({*moved}, world.store));
    ASSERT_TRUE(world.restore(*moved));
    EXPECT_EQ(readFile(world.source + "/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(world.source + "/meanwhile.txt"));
    EXPECT_TRUE(world.records().empty());
}

}  // namespace
}  // namespace norvo
