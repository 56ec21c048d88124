// Moves to a disk and the way back, led at by links and mounts on the disk and in the home,
// swapped once between a check and the act or racing: the outside folder never changes, and
// the folder is always where it was, at its destination, or both.
#include "NorvoCore/Cleanup/RelocationMove.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include "tests/Cleanup/MountNamespace.hpp"
#include "tests/Cleanup/MoveWorld.hpp"
#include "tests/Cleanup/OutsideFolder.hpp"
#include "tests/Cleanup/SwapRace.hpp"
#include "tests/Cleanup/UnprivilegedChild.hpp"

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

// A real folder that appears at the source while the copy comes back is the owner's: it stays,
// the copy is kept beside it, the record and the disk copy stay, and the refusal says so.
TEST(RelocationSwap, AFolderThatAppearsAtTheSourceDuringTheCopyBackStays) {
    MoveWorld world;
    const auto moved = world.move(world.source, std::nullopt, world.root);
    ASSERT_TRUE(moved) << moved.error().text;
    copierDoing(world, "rm '" + world.source + "' && mkdir '" + world.source + "' && echo new > '" + world.source +
                           "/new.txt'");
    const auto back = world.restore(*moved);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), Relocation::Failure::refused(world.source + " is a folder again: it stays as it is, and "
                                                         "the copy from " + world.root + " is kept beside it as " +
                                                         world.source + ".norvo-back"));
    EXPECT_EQ(readFile(world.source + "/new.txt"), "new\n");
    EXPECT_TRUE(whole(world.source + ".norvo-back"));
    EXPECT_TRUE(whole(moved->destination));
    EXPECT_EQ(world.records(), std::vector{*moved});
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
