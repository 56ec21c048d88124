// Moves to a disk and the way back, led at by links and mounts on the disk and in the home,
// swapped once between a check and the act or racing: the outside folder never changes, and
// the folder is always where it was, at its destination, or both.
#include "NorvoCore/Cleanup/RelocationMove.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include "tests/support/MountNamespace.hpp"
#include "tests/Cleanup/MoveWorld.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/Cleanup/SwapRace.hpp"
#include "tests/support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::MoveWorld;

// The folder's own files are there, read through `path` (a link to its copy too).
bool whole(const std::string& path) {
    return readFile(path + "/a.txt") == "alpha" && readFile(path + "/deep/b.bin") == std::string(5000, 'b');
}

uid_t ownerFor(bool unprivileged) { return unprivileged ? testing::unprivilegedID : ::geteuid(); }

// A copier that runs `before` (a shell line, "$2" the destination it was given) and then copies.
void copierDoing(const MoveWorld& world, const std::string& before) {
    testing::writeTool(world.tools, "/usr/bin/ditto", before + "\ncp -a -T -- \"$1\" \"$2\"");
}

TEST(RelocationSwap, APerComputerFolderThatIsALinkIsNeverFollowed) {
    for (const bool unprivileged : testing::usersHere()) {
        MoveWorld world;
        const testing::OutsideFolder outside(world.temp / "outside");
        fs::create_directory_symlink(outside.path(), world.perComputer());
        const auto moved = world.move(world.source, world.disk(), std::nullopt);
        ASSERT_FALSE(moved) << unprivileged;
        EXPECT_EQ(moved.error().which, Relocation::Failure::Case::copyFailed) << moved.error().text;
        EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << unprivileged;
        EXPECT_TRUE(world.records().empty()) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

// The disk's folders swapped for a link while the copy runs: the copy goes on into the folder
// the move made and walked to, and nothing lands outside.
TEST(RelocationSwap, AFolderOnTheDiskSwappedDuringTheCopyLeadsTheCopyNowhere) {
    for (const bool unprivileged : testing::usersHere()) {
        MoveWorld world;
        const testing::OutsideFolder outside(world.temp / "outside");
        const std::string work = world.perComputer() + "/Work";
        copierDoing(world, "mv '" + work + "' '" + work + ".real' && ln -s '" + outside.string() + "' '" + work + "'");
        const auto moved = world.move(world.source, world.disk(), std::nullopt);
        ASSERT_TRUE(moved) << unprivileged << ": " << moved.error().text;
        EXPECT_EQ(moved->destination, work + "/Movies");
        EXPECT_TRUE(whole(work + ".real/Movies")) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

TEST(RelocationSwap, AMountOnTheDiskIsNeverEntered) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    for (const bool unprivileged : testing::asUsers) {
        MoveWorld world;
        const std::string work = world.perComputer() + "/Work";
        fs::create_directories(work);
        world.giveTo(ownerFor(unprivileged));
        const testing::OutsideFolder outside(world.temp / "outside", ownerFor(unprivileged));
        const auto ran = testing::withBindMounts({{outside.path(), work}}, [&] {
            if (unprivileged && !testing::becomeUnprivileged()) return false;
            const auto moved = world.move(world.source, world.disk(), std::nullopt);
            if (moved) std::fprintf(stderr, "moved to %s\n", moved->destination.c_str());
            return !moved && moved.error().text.find(std::strerror(EXDEV)) != std::string::npos &&
                   Relocation::isRealFolder(world.source) && whole(world.source);
        });
        if (!ran) GTEST_SKIP() << ran.error();
        EXPECT_EQ(*ran, 0) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

// A root alone that is not there yet is made from the nearest folder that is, never through a
// link on the way: one standing there from the start, or put there while the programs that use
// the folder are asked.
TEST(RelocationSwap, ARootNotThereYetIsMadeThroughNoLink) {
    for (const bool unprivileged : testing::usersHere()) {
        for (const bool meanwhile : {false, true}) {
            MoveWorld world;
            const testing::OutsideFolder outside(world.temp / "outside");
            const std::string linked = world.root + "/Backups";
            if (meanwhile)
                testing::writeTool(world.tools, "/usr/bin/lsof", "ln -s '" + outside.string() + "' '" + linked + "'");
            else
                fs::create_directory_symlink(outside.path(), linked);
            const auto moved = world.move(world.source, std::nullopt, linked + "/Mac");
            ASSERT_FALSE(moved) << unprivileged << meanwhile << ": moved to " << moved->destination;
            EXPECT_EQ(moved.error().which, Relocation::Failure::Case::copyFailed) << moved.error().text;
            EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << unprivileged << meanwhile;
            EXPECT_TRUE(world.records().empty()) << unprivileged << meanwhile;
            EXPECT_TRUE(outside.unchanged()) << unprivileged << meanwhile;
        }
    }
}

// The same with a folder mounted on the way while the programs that use the folder are asked.
TEST(RelocationSwap, ARootNotThereYetIsMadeAcrossNoMount) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    MoveWorld world;
    const testing::OutsideFolder outside(world.temp / "outside");
    const std::string mounted = world.root + "/Backups";
    testing::writeTool(world.tools, "/usr/bin/lsof",
                       "mkdir '" + mounted + "' && mount --bind '" + outside.string() + "' '" + mounted + "'");
    const auto ran = testing::withBindMounts({}, [&] {
        const auto moved = world.move(world.source, std::nullopt, mounted + "/Mac");
        if (moved) std::fprintf(stderr, "moved to %s\n", moved->destination.c_str());
        return !moved && moved.error().text.find(std::strerror(EXDEV)) != std::string::npos &&
               Relocation::isRealFolder(world.source) && whole(world.source) && world.records().empty();
    });
    if (!ran) GTEST_SKIP() << ran.error();
    EXPECT_EQ(*ran, 0);
    EXPECT_TRUE(outside.unchanged());
}

// The disk's folder swapped for a link to a folder that holds an emptied "Work" (or one with only
// ".DS_Store") while the copy runs: the folders a way back or a failed move leaves empty are
// removed only on the disk, walked to from where the act began, and the outside stays whole.
TEST(RelocationSwap, EmptiedFoldersGoOnlyFromTheDisk) {
    const struct {
        const char* what;
        bool wayBack;
        bool withDSStore;
    } cases[] = {
        {"the way back, an empty folder", true, false},
        {"the way back, a folder with .DS_Store", true, true},
        {"a failed move, an empty folder", false, false},
        {"a failed move, a folder with .DS_Store", false, true},
    };
    for (const bool unprivileged : testing::usersHere()) {
        for (const auto& c : cases) {
            MoveWorld world;
            const fs::path outsidePath = world.temp / "outside";
            fs::create_directories(outsidePath / "Work");
            if (c.withDSStore) world.temp.write("outside/Work/.DS_Store", "");
            const testing::OutsideFolder outside(outsidePath);
            const std::string swap = "mv '" + world.perComputer() + "' '" + world.perComputer() + ".real' && ln -s '" +
                                     outside.string() + "' '" + world.perComputer() + "'";
            if (c.wayBack) {
                const auto moved = world.move(world.source, world.disk(), std::nullopt);
                ASSERT_TRUE(moved) << c.what << ": " << moved.error().text;
                copierDoing(world, swap);
                const auto back = world.restore(*moved);
                EXPECT_TRUE(back) << c.what << ": " << back.error().text;
            } else {
                testing::writeTool(world.tools, "/usr/bin/ditto", swap + "\nexit 1");
                const auto moved = world.move(world.source, world.disk(), std::nullopt);
                ASSERT_FALSE(moved) << c.what;
                EXPECT_EQ(moved.error(), Relocation::Failure::copyFailed("ditto 1")) << c.what;
            }
            EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << unprivileged << c.what;
            EXPECT_TRUE(outside.unchanged()) << unprivileged << c.what;
        }
    }
}

// A folder on the disk mounted over with an outside folder that holds only ".DS_Store": the
// walk to the emptied folders never enters it, and nothing in it is unlinked.
TEST(RelocationSwap, EmptiedFoldersNeverGoBehindAMount) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    for (const bool unprivileged : testing::asUsers) {
        testing::TempFolder temp;
        fs::permissions(temp.path(), fs::perms(0755));
        const std::string work = (temp / "volume").string() + "/" + std::string(Relocation::folderPrefixes[0]) +
                                 "Studio/Work";
        fs::create_directories(work);
        fs::create_directories(temp / "outside");
        temp.write("outside/.DS_Store", "");
        if (unprivileged) {
            for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
                ASSERT_TRUE(testing::giveToUnprivileged(entry.path()));
        }
        const auto image = Relocation::treeEntries((temp / "outside").string());
        ASSERT_TRUE(image);
        const auto ran = testing::withBindMounts({{temp / "outside", work}}, [&] {
            if (unprivileged && !testing::becomeUnprivileged()) return false;
            Relocation::removeEmptyParents(work + "/Movies");
            return entryExists(work + "/.DS_Store") && Relocation::isRealFolder(work);
        });
        if (!ran) GTEST_SKIP() << ran.error();
        EXPECT_EQ(*ran, 0) << unprivileged;
        EXPECT_EQ(Relocation::treeEntries((temp / "outside").string()), image) << unprivileged;
    }
}

// Racing swaps of the disk's folder while folders are emptied: across a few hundred rounds the
// outside folder's emptied "Work" is never taken, whichever name the walk meets.
TEST(RelocationSwap, RacingSwapsNeverEmptyAFolderOffTheDisk) {
    for (const bool unprivileged : testing::asUsers) {
        testing::TempFolder temp;
        fs::permissions(temp.path(), fs::perms(0755));
        const std::string volume = (temp / "volume").string();
        const std::string perComputer = volume + "/" + std::string(Relocation::folderPrefixes[0]) + "Studio";
        fs::create_directories(perComputer);
        fs::create_directories(temp / "outside" / "Work");
        if (unprivileged) {
            for (const auto& made : {temp / "volume", fs::path(perComputer), temp / "outside" / "Work"})
                ASSERT_TRUE(testing::giveToUnprivileged(made));
        }
        const testing::OutsideFolder outside(temp / "outside", ownerFor(unprivileged));
        const auto race = [&] {
            testing::SwapRace swaps(perComputer, temp / "outside");
            int emptied = 0;
            for (int round = 0; round < 300; ++round) {
                // The per-computer folder keeps a file, so that only "Work" may go.
                if (!testing::writeAt(swaps.real, "keep", "k") ||
                    (::mkdirat(swaps.real, "Work", 0700) != 0 && errno != EEXIST))
                    return false;
                Relocation::removeEmptyParents(perComputer + "/Work/Movies");
                struct stat status {};
                if (::fstatat(swaps.real, "Work", &status, AT_SYMLINK_NOFOLLOW) != 0) ++emptied;
                if (!outside.unchanged()) {
                    std::fprintf(stderr, "round %d reached the outside folder\n", round);
                    return false;
                }
                if (!swaps.waitForSwap()) return false;
            }
            return emptied > 0;
        };
        EXPECT_TRUE(testing::runAs(unprivileged, race)) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

// A record is taken only as the move's rules place a copy: not in the parent of another user's
// folder it names as its root, nor under a folder that merely begins like a per-computer one.
TEST(RelocationSwap, TheWayBackTakesOnlyWhatTheMovesRulesPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    MoveWorld world;
    const auto moved = world.move(world.source, world.disk(), std::nullopt);
    ASSERT_TRUE(moved) << moved.error().text;
    const testing::OutsideFolder outside(world.temp / "elsewhere" / "Movies", testing::unprivilegedID);
    const testing::OutsideFolder lookalike(world.temp / "volume2" / "Kestu Velsar \u2014 Other" / "Work" / "Movies");
    const auto noMatch = Relocation::Failure::refused(world.source + " does not match its record; nothing was changed");
    const auto pointTo = [&](const std::string& destination) {
        fs::remove(world.source);
        fs::create_directory_symlink(destination, world.source);
    };
    auto rooted = *moved;
    rooted.destination = outside.string();
    rooted.destinationRoot = parentPath(outside.string());
    auto lookingAlike = *moved;
    lookingAlike.destination = lookalike.string();
    for (const auto& record : {rooted, lookingAlike}) {
        pointTo(record.destination);
        const auto back = world.restore(record);
        ASSERT_FALSE(back) << record.destination;
        EXPECT_EQ(back.error(), noMatch) << record.destination;
    }
    EXPECT_TRUE(outside.unchanged());
    EXPECT_TRUE(lookalike.unchanged());
    pointTo(moved->destination);
    ASSERT_TRUE(world.restore(*moved));
    EXPECT_TRUE(whole(world.source));
}

// The disk's folder swapped for a link after the move: the way back neither copies from nor
// removes anything outside, and the copy stays on the disk.
TEST(RelocationSwap, APerComputerFolderSwappedAfterTheMoveLeadsTheWayBackNowhere) {
    for (const bool unprivileged : testing::usersHere()) {
        MoveWorld world;
        const fs::path outside = world.temp / "outside";
        fs::create_directories(outside / "Work");
        const testing::OutsideFolder copyLike(outside / "Work" / "Movies");
        const auto moved = world.move(world.source, world.disk(), std::nullopt);
        ASSERT_TRUE(moved) << unprivileged << ": " << moved.error().text;
        ASSERT_TRUE(testing::swapForLink(world.perComputer(), outside));
        EXPECT_FALSE(world.restore(*moved)) << unprivileged;
        EXPECT_TRUE(whole(world.perComputer() + ".real/Work/Movies")) << unprivileged;
        EXPECT_EQ(world.records().size(), 1u) << unprivileged;
        EXPECT_TRUE(copyLike.unchanged()) << unprivileged;
    }
}

// A folder the move made on the way to its root, renamed aside with a link to an outside folder
// put in its place, before the way back or while it asks which programs use the folders: behind
// the link lies a folder named as the copy, with the copy's files and a file of the owner's. The
// way back refuses: nothing is copied from behind the link or removed there, and the copy stays
// where the move put it, with its link and its record. With a root alone and with a disk.
TEST(RelocationSwap, AFolderTheMoveMadeSwappedForALinkLeadsTheWayBackNowhere) {
    for (const bool unprivileged : testing::usersHere()) {
        for (const bool withDisk : {false, true}) {
            for (const bool meanwhile : {false, true}) {
                const std::string what = std::string(withDisk ? "with a disk" : "a root alone") +
                                         (meanwhile ? ", swapped during the way back" : ", swapped before it") +
                                         (unprivileged ? ", unprivileged" : "");
                MoveWorld world;
                const std::string backups = (withDisk ? world.volume : world.root) + "/Backups";
                const auto moved = world.move(world.source, withDisk ? std::optional(world.disk()) : std::nullopt,
                                              backups + "/Mac");
                ASSERT_TRUE(moved) << what << ": " << moved.error().text;
                ASSERT_EQ(moved->destination, backups + "/Mac/Movies") << what;
                world.temp.write("outside/Mac/Movies/a.txt", "alpha");
                world.temp.write("outside/Mac/Movies/deep/b.bin", std::string(5000, 'b'));
                world.temp.write("outside/Mac/Movies/owners-notes.txt", "the owner's own");
                const testing::OutsideFolder outside(world.temp / "outside");
                const std::string swap = "[ -L '" + backups + "' ] || { mv '" + backups + "' '" + backups +
                                         ".real' && ln -s '" + outside.string() + "' '" + backups + "'; }";
                if (meanwhile) testing::writeTool(world.tools, "/usr/bin/lsof", swap + "\nexit 0");
                else ASSERT_TRUE(testing::swapForLink(backups, outside.path())) << what;

                const auto back = world.restore(*moved);
                EXPECT_FALSE(back) << what;
                if (!back) {
                    EXPECT_EQ(back.error().which, Relocation::Failure::Case::refused) << what << ": "
                                                                                    << back.error().text;
                }
                EXPECT_TRUE(outside.unchanged()) << what;
                EXPECT_TRUE(Relocation::isRealFolder(backups + ".real/Mac/Movies") &&
                            whole(backups + ".real/Mac/Movies"))
                    << what;
                EXPECT_TRUE(Relocation::isLink(world.source)) << what;
                std::error_code error;
                EXPECT_EQ(fs::read_symlink(world.source, error).string(), moved->destination) << what;
                EXPECT_FALSE(entryExists(world.source + ".norvo-back")) << what;
                EXPECT_EQ(world.records(), std::vector{*moved}) << what;
            }
        }
    }
}

// The move records the folders it wrote to: the copy, and the folder the way back walks to it
// from (the root, made or found, else the disk's mount point).
TEST(RelocationSwap, TheMoveRecordsTheFoldersItWroteTo) {
    const struct {
        const char* what;
        bool disk;
        const char* root;  // below the disk folder, or none
    } cases[] = {
        {"a disk", true, nullptr},
        {"a root alone, found", false, ""},
        {"a root alone, made", false, "Backups/Mac"},
        {"a root on the disk, made", true, "Backups/Mac"},
    };
    for (const auto& c : cases) {
        MoveWorld world;
        const std::string base = c.disk ? world.volume : world.root;
        const std::optional<std::string> root =
            c.root ? std::optional(std::string(c.root).empty() ? base : base + "/" + c.root) : std::nullopt;
        const auto moved = world.move(world.source, c.disk ? std::optional(world.disk()) : std::nullopt, root);
        ASSERT_TRUE(moved) << c.what << ": " << moved.error().text;
        ASSERT_TRUE(moved->copyIdentity && moved->rootIdentity) << c.what;
        EXPECT_EQ(moved->copyIdentity, Relocation::folderIdentity(moved->destination)) << c.what;
        EXPECT_EQ(moved->rootIdentity, Relocation::folderIdentity(root.value_or(world.volume))) << c.what;
        EXPECT_EQ(world.records(), std::vector{*moved}) << c.what;
        ASSERT_TRUE(world.restore(*moved)) << c.what;
        EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << c.what;
    }
}

// A record written before the folders' identities were kept comes back where its path holds no
// link, and is refused, with nothing changed, where it holds one. A record that keeps them comes
// back through a link of the owner's own (a root that was there, named through one), and only
// while the folders reached through it are the ones it names.
TEST(RelocationSwap, ALinkOnTheWayIsTakenOnlyForTheFoldersRecorded) {
    for (const bool unprivileged : testing::usersHere()) {
        for (const bool throughALink : {false, true}) {
            for (const bool recorded : {false, true}) {
                const std::string what = std::string(throughALink ? "through a link" : "through no link") +
                                         (recorded ? ", identities kept" : ", an older record") +
                                         (unprivileged ? ", unprivileged" : "");
                MoveWorld world;
                const std::string linked = (world.temp / "disk-link").string();
                fs::create_directory_symlink(world.root, linked);
                fs::create_directories(world.root + "/Backups");  // a root is made through no link
                const auto moved =
                    world.move(world.source, std::nullopt, (throughALink ? linked : world.root) + "/Backups");
                ASSERT_TRUE(moved) << what << ": " << moved.error().text;
                auto record = *moved;
                if (!recorded) {
                    record.copyIdentity.reset();
                    record.rootIdentity.reset();
                    ASSERT_TRUE(Relocation::saveRecords({record}, world.store, world.clock)) << what;
                }
                const auto back = world.restore(record);
                if (!throughALink || recorded) {
                    ASSERT_TRUE(back) << what << ": " << back.error().text;
                    EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << what;
                    EXPECT_FALSE(entryExists(world.root + "/Backups/Movies")) << what;
                    EXPECT_TRUE(world.records().empty()) << what;
                    continue;
                }
                ASSERT_FALSE(back) << what;
                EXPECT_EQ(back.error(), Relocation::Failure::refused(world.source + " does not match its record; "
                                                                                    "nothing was changed"))
                    << what;
                EXPECT_TRUE(Relocation::isLink(world.source)) << what;
                EXPECT_TRUE(whole(world.root + "/Backups/Movies")) << what;
                EXPECT_EQ(world.records(), std::vector{record}) << what;
            }
        }
    }
}

// Through a link of the owner's, a folder put in place of the copy, or of the root, with what
// looks like the copy in it, is not the one the record names: refused, and it stays.
TEST(RelocationSwap, ThroughALinkAnotherFolderInTheCopysPlaceIsRefused) {
    for (const bool rootReplaced : {false, true}) {
        const std::string what = rootReplaced ? "the root replaced" : "the copy replaced";
        MoveWorld world;
        const std::string linked = (world.temp / "disk-link").string();
        fs::create_directory_symlink(world.root, linked);
        fs::create_directories(world.root + "/Backups");
        const auto moved = world.move(world.source, std::nullopt, linked + "/Backups");
        ASSERT_TRUE(moved) << what << ": " << moved.error().text;
        const std::string replaced = world.root + (rootReplaced ? "/Backups" : "/Backups/Movies");
        fs::rename(replaced, replaced + ".real");
        world.temp.write(fs::path(replaced).lexically_relative(world.temp.path()) /
                             (rootReplaced ? "Movies/a.txt" : "a.txt"),
                         "alpha");
        const testing::OutsideFolder lookalike(world.root + "/Backups/Movies");
        const auto back = world.restore(*moved);
        ASSERT_FALSE(back) << what;
        EXPECT_EQ(back.error(),
                  Relocation::Failure::refused(world.source + " does not match its record; nothing was changed"))
            << what;
        EXPECT_TRUE(lookalike.unchanged()) << what;
        EXPECT_TRUE(Relocation::isLink(world.source)) << what;
        EXPECT_TRUE(whole(replaced + ".real" + (rootReplaced ? "/Movies" : ""))) << what;
        EXPECT_EQ(world.records(), std::vector{*moved}) << what;
    }
}

// The home's folder swapped for a link while the copy comes back: the copy is written into a
// folder of the user's alone under the home's opened folder, and put in place there.
TEST(RelocationSwap, AHomeFolderSwappedDuringTheCopyBackLeadsNothingOutside) {
    for (const bool unprivileged : testing::usersHere()) {
        MoveWorld world;
        const testing::OutsideFolder outside(world.temp / "outside");
        const std::string work = world.home + "/Work";
        const auto moved = world.move(world.source, std::nullopt, world.root);
        ASSERT_TRUE(moved) << unprivileged << ": " << moved.error().text;
        copierDoing(world, "mv '" + work + "' '" + work + ".real' && ln -s '" + outside.string() + "' '" + work + "'");
        const auto back = world.restore(*moved);
        ASSERT_TRUE(back) << unprivileged << ": " << back.error().text;
        EXPECT_TRUE(Relocation::isRealFolder(work + ".real/Movies") && whole(work + ".real/Movies")) << unprivileged;
        EXPECT_FALSE(entryExists(moved->destination)) << unprivileged;
        EXPECT_TRUE(world.records().empty()) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

// Whatever takes the source's place while the copy comes back is the owner's: a folder made or
// a file saved there, or another link. It stays, the copy is kept beside it, the record and
// the disk copy stay, and the refusal says so.
TEST(RelocationSwap, WhatAppearsAtTheSourceDuringTheCopyBackStays) {
    const struct {
        const char* what;
        const char* make;  // a shell line, "$S" the source
        const char* check;  // what must stand at the source afterwards, as `find -printf '%y'` tells it
        const char* said;
    } cases[] = {
        {"a folder", "mkdir \"$S\" && echo new > \"$S/new.txt\"", "d", " is a folder again"},
        {"a saved file", "echo saved > \"$S\"", "f", " changed meanwhile"},
        {"another link", "ln -s /nowhere \"$S\"", "l", " changed meanwhile"},
    };
    for (const auto& c : cases) {
        MoveWorld world;
        const auto moved = world.move(world.source, std::nullopt, world.root);
        ASSERT_TRUE(moved) << c.what << ": " << moved.error().text;
        copierDoing(world, "S='" + world.source + "'; rm \"$S\" && " + c.make);
        const auto before = readFile(world.source + "/new.txt");
        const auto back = world.restore(*moved);
        ASSERT_FALSE(back) << c.what;
        EXPECT_EQ(back.error(), Relocation::Failure::refused(world.source + c.said + ": it stays as it is, and the copy "
                                                             "from " + world.root + " is kept beside it as " +
                                                             world.source + ".norvo-back"))
            << c.what;
        struct stat now {};
        ASSERT_EQ(::lstat(world.source.c_str(), &now), 0) << c.what;
        EXPECT_EQ(std::string(c.check), S_ISDIR(now.st_mode) ? "d" : S_ISLNK(now.st_mode) ? "l" : "f") << c.what;
        if (std::string(c.check) == "d") {
            EXPECT_EQ(readFile(world.source + "/new.txt"), "new\n") << c.what;
        }
        if (std::string(c.check) == "f") {
            EXPECT_EQ(readFile(world.source), "saved\n") << c.what;
        }
        if (std::string(c.check) == "l") {
            EXPECT_EQ(fs::read_symlink(world.source), "/nowhere") << c.what;
        }
        EXPECT_TRUE(whole(world.source + ".norvo-back")) << c.what;
        EXPECT_TRUE(whole(moved->destination)) << c.what;
        EXPECT_EQ(world.records(), std::vector{*moved}) << c.what;
    }
}

// A copy an earlier way back kept beside the source, since edited, or a file of the owner's
// under that name, is never removed by a later way back, whether it goes ahead or refuses: its
// copy takes the next free name, and a refusal says which.
TEST(RelocationSwap, WhatStandsUnderTheBackNameSurvivesAnotherWayBack) {
    for (const bool refused : {false, true}) {
        for (const bool keptCopy : {true, false}) {
            const std::string what = std::string(keptCopy ? "an edited kept copy" : "a file") +
                                     (refused ? ", refused" : ", done");
            MoveWorld world;
            const auto moved = world.move(world.source, std::nullopt, world.root);
            ASSERT_TRUE(moved) << what << ": " << moved.error().text;
            const std::string kept = world.source + ".norvo-back";
            if (keptCopy) {
                // A first way back met a folder at the source and kept its copy beside it; the
                // owner has since edited the copy and moved the folder away.
                copierDoing(world, "rm '" + world.source + "' && mkdir '" + world.source + "'");
                ASSERT_FALSE(world.restore(*moved)) << what;
                ASSERT_TRUE(whole(kept)) << what;
                fs::remove(world.source);
                world.temp.write("home/Work/Movies.norvo-back/a.txt", "edited");
            } else {
                world.temp.write("home/Work/Movies.norvo-back", "mine");
            }
            const auto keptBefore = Relocation::treeEntries(kept);
            const auto fileBefore = readFile(kept + (keptCopy ? "/a.txt" : ""));
            copierDoing(world, refused ? "rm -f '" + world.source + "' && mkdir '" + world.source + "'" : "");
            const auto back = world.restore(*moved);
            if (refused) {
                ASSERT_FALSE(back) << what;
                EXPECT_EQ(back.error(), Relocation::Failure::refused(world.source + " is a folder again: it stays as it "
                                                                     "is, and the copy from " + world.root +
                                                                     " is kept beside it as " + kept + " 2"))
                    << what;
                EXPECT_TRUE(whole(kept + " 2")) << what;
                EXPECT_EQ(world.records(), std::vector{*moved}) << what;
            } else {
                ASSERT_TRUE(back) << what << ": " << back.error().text;
                EXPECT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << what;
                EXPECT_FALSE(entryExists(kept + " 2")) << what;
                EXPECT_TRUE(world.records().empty()) << what;
            }
            EXPECT_EQ(Relocation::treeEntries(kept), keptBefore) << what;
            EXPECT_EQ(readFile(kept + (keptCopy ? "/a.txt" : "")), fileBefore) << what;
        }
    }
}

// Racing swaps of the per-computer folder while the folder goes back and forth: nothing
// outside changes, and after every round the folder is whole at its source, by its link or
// as a real folder.
TEST(RelocationSwap, RacingSwapsOfTheDisksFolderNeverLeadOutside) {
    for (const bool unprivileged : testing::usersHere()) {
        MoveWorld world;
        const fs::path outside = world.temp / "outside";
        fs::create_directories(outside / "Work");
        const testing::OutsideFolder copyLike(outside / "Work" / "Movies");
        // Never left empty, so that the way back keeps it and the race goes on with it.
        fs::create_directories(world.perComputer() + "/Work");
        (void)testing::writeAt(AT_FDCWD, world.perComputer() + "/keep", "k");
        int moves = 0;
        {
            testing::SwapRace race(world.perComputer(), outside);
            for (int round = 0; round < 15; ++round) {
                const auto moved = world.move(world.source, world.disk(), std::nullopt);
                ASSERT_TRUE(copyLike.unchanged()) << round;
                ASSERT_EQ(Relocation::isRealFolder(world.source), !moved.has_value()) << round;
                if (!moved) {
                    ASSERT_TRUE(whole(world.source)) << round;
                    ASSERT_TRUE(race.waitForSwap()) << round;
                    continue;
                }
                ++moves;
                // The copy is where the move walked to, whatever the name shows now.
                const std::string copy = testing::descriptorEntry(
                    race.real, moved->destination.substr(world.perComputer().size() + 1));
                bool back = false;
                for (int attempt = 0; attempt < 200 && !back; ++attempt) {
                    back = world.restore(*moved).has_value();
                    ASSERT_TRUE(copyLike.unchanged()) << round << " " << attempt;
                    if (!back) {
                        ASSERT_TRUE(whole(copy)) << round << " " << attempt;
                        ASSERT_TRUE(race.waitForSwap()) << round << " " << attempt;
                    }
                }
                ASSERT_TRUE(back) << round;
                ASSERT_TRUE(Relocation::isRealFolder(world.source) && whole(world.source)) << round;
            }
        }
        EXPECT_GT(moves, 0) << unprivileged;
        EXPECT_TRUE(copyLike.unchanged()) << unprivileged;
    }
}

}  // namespace
}  // namespace norvo
