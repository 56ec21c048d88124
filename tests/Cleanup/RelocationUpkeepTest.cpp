#include "NorvoCore/Cleanup/RelocationUpkeep.hpp"

#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/Cleanup/SwapRace.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::writeTool;

// A home with two moved folders: a cache that regrows and one that does not, both linked.
struct UpkeepWorld {
    TempFolder temp;
    std::string home = (temp / "home").string();
    fs::path store = temp / "store";
    fs::path tools = temp / "tools";
    ScopedEnv noOverride{"KESTU_RELOCATIONS_FILE", nullptr};
    ScopedEnv toolRoot{"KSTNORVO_TOOL_ROOT", tools.c_str()};
    ScopedEnv homeVariable{"HOME", home.c_str()};
    ManualClock clock;
    Relocation::Record cache{.id = "cache",
                             .title = "App cache",
                             .source = home + "/Caches/App",
                             .destination = (temp / "disk/Caches/App").string(),
                             .volumeName = "Backup",
                             .bytes = 1,
                             .date = Date::since1970(1'700'000'000),
                             .regrows = true,
                             .fallback = false,
                             .destinationRoot = std::nullopt,
                             .standIn = std::nullopt,
                             .copyIdentity = std::nullopt,
                             .rootIdentity = std::nullopt};
    Relocation::Record movies{.id = "movies",
                              .title = "Movies",
                              .source = home + "/Work/Movies",
                              .destination = (temp / "disk/Work/Movies").string(),
                              .volumeName = "Backup",
                              .bytes = 2,
                              .date = Date::since1970(1'700'000'000),
                              .regrows = false,
                              .fallback = false,
                              .destinationRoot = std::nullopt,
                              .standIn = std::nullopt,
                              .copyIdentity = std::nullopt,
                              .rootIdentity = std::nullopt};

    UpkeepWorld() {
        for (const auto* record : {&cache, &movies}) {
            fs::create_directories(record->destination);
            fs::create_directories(parentPath(record->source));
            fs::create_directory_symlink(record->destination, record->source);
        }
        fs::create_directories(tools);
        nobodyUses();
        EXPECT_TRUE(Relocation::saveRecords({cache, movies}, store));
    }
    void nobodyUses() const { writeTool(tools, "/usr/bin/lsof", "exit 0"); }
    void unplug() { fs::remove_all(temp / "disk"); }
    void plugIn() {
        fs::create_directories(cache.destination);
        fs::create_directories(movies.destination);
    }
    std::vector<Relocation::Record> watch() { return Relocation::watch("watch", clock, store); }
    std::vector<NorvoStore::Action> actions() const { return NorvoStore::allActions(100, store); }
    std::vector<Relocation::Record> records() const { return Relocation::records(store); }
    ino_t fileIdentity() const {
        struct stat info {};
        ::stat(Relocation::recordsURL(store).c_str(), &info);
        return info.st_ino;
    }
    // The cache as the upkeep leaves it while the disk is away.
    void standIn() {
        fs::remove(cache.source);
        fs::create_directory(cache.source);
        cache.fallback = true;
        cache.standIn = Relocation::folderIdentity(cache.source);
        EXPECT_TRUE(Relocation::saveRecords({cache, movies}, store));
    }
};

// Why the upkeep makes no stand-ins in the test folder: its file system gives folders no handle.
std::optional<std::string> whyNoStandIns(const TempFolder& temp) {
    if (const auto identity = Relocation::folderIdentity(temp.path().string()); identity && identity->handle)
        return std::nullopt;
    return "the file system of " + temp.path().string() + " gives folders no handle: no stand-in is made there";
}

TEST(RelocationUpkeep, DiskAwayAndBack) {
    UpkeepWorld world;
    if (const auto why = whyNoStandIns(world.temp)) GTEST_SKIP() << *why;
    EXPECT_TRUE(world.watch().empty());  // both disks there, both linked: nothing to do
    EXPECT_TRUE(world.actions().empty());

    world.unplug();
    const auto identity = world.fileIdentity();
    const auto away = world.watch();
    EXPECT_EQ(away, (std::vector<Relocation::Record>{world.cache, world.movies}));  // as read
    EXPECT_TRUE(Relocation::isRealFolder(world.cache.source));
    EXPECT_TRUE(fs::is_empty(world.cache.source));
    EXPECT_TRUE(Relocation::isLink(world.movies.source));  // does not regrow: stays dangling
    auto stored = world.records();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].fallback);
    EXPECT_EQ(stored[0].standIn, Relocation::folderIdentity(world.cache.source));  // the folder it made
    EXPECT_TRUE(stored[0].standIn);
    EXPECT_FALSE(stored[1].fallback);
    EXPECT_FALSE(stored[1].standIn);
    auto actions = world.actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, "move_fallback");
    EXPECT_EQ(actions[0].actor, "watch");
    EXPECT_EQ(actions[0].name, "App cache");
    EXPECT_EQ(actions[0].detail, "Backup");
    EXPECT_NE(world.fileIdentity(), identity);

    // A second pass with the disk still away changes nothing and writes nothing.
    const auto written = world.fileIdentity();
    EXPECT_EQ(world.watch(), stored);
    EXPECT_EQ(world.fileIdentity(), written);
    EXPECT_EQ(world.actions().size(), 1u);

    // Back: the stand-in goes with what was written into it, the link returns.
    world.plugIn();
    world.temp.write("home/Caches/App/written-meanwhile", "x");
    EXPECT_TRUE(world.watch().empty());
    EXPECT_EQ(fs::read_symlink(world.cache.source), world.cache.destination);
    EXPECT_FALSE(fs::exists(world.cache.source + ".norvo-temporary"));
    EXPECT_FALSE(fs::exists(world.cache.destination + "/written-meanwhile"));
    EXPECT_FALSE(world.records()[0].fallback);
    EXPECT_FALSE(world.records()[0].standIn);
    actions = world.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, "move_linked");
    EXPECT_EQ(actions[0].name, "App cache");
}

TEST(RelocationUpkeep, AHeldStandInWaits) {
    UpkeepWorld world;
    world.standIn();
    world.temp.write("home/Caches/App/open.db", "x");
    writeTool(world.tools, "/usr/bin/lsof", "printf 'p7\\ncApp\\nn" + world.cache.source + "/open.db\\n'");
    EXPECT_TRUE(world.watch().empty());
    EXPECT_TRUE(Relocation::isRealFolder(world.cache.source));
    EXPECT_EQ(readFile(world.cache.source + "/open.db"), "x");
    EXPECT_TRUE(world.records()[0].fallback);
    EXPECT_TRUE(world.actions().empty());

    fs::remove(world.tools / "usr/bin/lsof");  // nobody can tell who uses it: it waits too
    EXPECT_TRUE(world.watch().empty());
    EXPECT_EQ(readFile(world.cache.source + "/open.db"), "x");
    EXPECT_TRUE(world.records()[0].fallback);
    EXPECT_TRUE(world.actions().empty());

    world.nobodyUses();  // the file is closed
    world.watch();
    EXPECT_TRUE(Relocation::isLink(world.cache.source));
    EXPECT_FALSE(world.records()[0].fallback);
}

// A folder put in the stand-in's place while the pass asks who uses the stand-in is the
// owner's: it stays whole where it is, and no link replaces it.
TEST(RelocationUpkeep, AFolderPutInTheStandInsPlaceMeanwhileStays) {
    UpkeepWorld world;
    world.standIn();
    const std::string& source = world.cache.source;
    writeTool(world.tools, "/usr/bin/lsof",
              "mv '" + source + "' '" + source + ".old' && mkdir '" + source + "' && echo precious > '" + source +
                  "/work.txt'");
    EXPECT_TRUE(world.watch().empty());
    EXPECT_TRUE(Relocation::isRealFolder(source));
    EXPECT_EQ(readFile(source + "/work.txt"), "precious\n");
    EXPECT_FALSE(entryExists(source + ".norvo-temporary"));
    EXPECT_TRUE(world.records()[0].fallback);
    EXPECT_TRUE(world.actions().empty());
}

TEST(RelocationUpkeep, WhatBlocksTheLinkLeavesTheStandIn) {
    const struct {
        const char* what;
        void (*prepare)(UpkeepWorld&);
        bool linked;
    } cases[] = {
        {"nothing at the source", [](UpkeepWorld& w) { fs::remove(w.cache.source); }, true},
        {"a link already standing",
         [](UpkeepWorld& w) {
             fs::remove(w.cache.source);
             fs::create_directory_symlink(w.cache.destination, w.cache.source);
         },
         false},
        {"a leftover temporary folder",
         [](UpkeepWorld& w) { fs::create_directories(w.cache.source + ".norvo-temporary/old"); }, false},
        {"nothing at the source, a leftover temporary folder",
         [](UpkeepWorld& w) {
             fs::remove(w.cache.source);
             fs::create_directories(w.cache.source + ".norvo-temporary/old");
         },
         true},
    };
    for (const auto& c : cases) {
        UpkeepWorld world;
        world.standIn();
        c.prepare(world);
        const bool wasFolder = Relocation::isRealFolder(world.cache.source);
        const bool leftover = entryExists(world.cache.source + ".norvo-temporary");
        EXPECT_TRUE(world.watch().empty()) << c.what;
        EXPECT_EQ(world.records()[0].fallback, !c.linked) << c.what;
        EXPECT_EQ(world.actions().size(), c.linked ? 1u : 0u) << c.what;
        if (c.linked) {
            EXPECT_EQ(fs::read_symlink(world.cache.source), world.cache.destination) << c.what;
        }
        if (wasFolder) {  // the stand-in is back where it was
            EXPECT_TRUE(Relocation::isRealFolder(world.cache.source)) << c.what;
        }
        if (leftover) {  // not set aside by this pass, so not its to delete
            EXPECT_TRUE(fs::exists(world.cache.source + ".norvo-temporary/old")) << c.what;
        }
    }
}

// A real folder at a source that the record says is a stand-in, but that the upkeep did not
// make, is the owner's: it stays whole, and the pass says so once.
TEST(RelocationUpkeep, AFolderItDidNotMakeStays) {
    const struct {
        const char* what;
        void (*prepare)(UpkeepWorld&);
    } cases[] = {
        {"a hand-written record",
         [](UpkeepWorld& w) {
             fs::remove(w.cache.source);
             w.cache.fallback = true;
             EXPECT_TRUE(Relocation::saveRecords({w.cache, w.movies}, w.store));
             w.temp.write("home/Caches/App/mine/work.txt", "precious");
         }},
        {"a folder put back by hand over the stand-in",
         [](UpkeepWorld& w) {
             w.standIn();
             fs::remove(w.cache.source);
             w.temp.write("home/Caches/App/mine/work.txt", "precious");
         }},
    };
    for (const auto& c : cases) {
        UpkeepWorld world;
        c.prepare(world);
        const auto before = Relocation::treeEntries(world.cache.source);
        ASSERT_TRUE(before) << c.what;

        EXPECT_TRUE(world.watch().empty()) << c.what;
        EXPECT_TRUE(Relocation::isRealFolder(world.cache.source)) << c.what;
        EXPECT_EQ(Relocation::treeEntries(world.cache.source), before) << c.what;
        EXPECT_EQ(readFile(world.cache.source + "/mine/work.txt"), "precious") << c.what;
        EXPECT_FALSE(entryExists(world.cache.source + ".norvo-temporary")) << c.what;
        EXPECT_TRUE(fs::is_empty(world.cache.destination)) << c.what;
        auto actions = world.actions();
        ASSERT_EQ(actions.size(), 1u) << c.what;
        EXPECT_EQ(actions[0].kind, "move_kept") << c.what;
        EXPECT_EQ(actions[0].name, "App cache") << c.what;
        EXPECT_EQ(actions[0].detail, world.cache.source + " was not made by the upkeep and stays as it is")
            << c.what;
        const auto stored = world.records();
        ASSERT_EQ(stored.size(), 2u) << c.what;
        EXPECT_FALSE(stored[0].fallback) << c.what;  // it no longer says a stand-in is there
        EXPECT_FALSE(stored[0].standIn) << c.what;

        // Later passes, with the disk there or away, leave the folder and the log alone.
        world.watch();
        world.unplug();
        world.watch();
        EXPECT_EQ(Relocation::treeEntries(world.cache.source), before) << c.what;
        EXPECT_EQ(world.actions().size(), 1u) << c.what;
    }
}

// The folder put back by hand at once, within the tick of the stand-in's making, mostly takes
// the stand-in's inode and birth time: round after round it stays, with the owner's file.
TEST(RelocationUpkeep, AFolderPutBackAtOnceIsNeverTakenForTheStandIn) {
    UpkeepWorld world;
    const std::string& source = world.cache.source;
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        // The stand-in as the upkeep makes it, then removed and a folder made in its place,
        // before anything else happens.
        fs::remove_all(source);
        fs::create_directory(source);
        const auto made = Relocation::folderIdentity(source);
        fs::remove(source);
        fs::create_directory(source);
        world.temp.write("home/Caches/App/mine.txt", "precious");
        world.cache.fallback = true;
        world.cache.standIn = made;
        ASSERT_TRUE(Relocation::saveRecords({world.cache, world.movies}, world.store));

        world.watch();
        ASSERT_TRUE(Relocation::isRealFolder(source)) << round;
        ASSERT_EQ(readFile(source + "/mine.txt"), "precious") << round;
        ASSERT_FALSE(world.records()[0].fallback) << round;
    }
    const auto actions = NorvoStore::allActions(1000, world.store);
    EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                            [](const NorvoStore::Action& action) { return action.kind == "move_kept"; }),
              rounds);
    EXPECT_TRUE(fs::is_empty(world.cache.destination));
}

// Records written before stand-ins were known by their handle keep their stand-in where its
// birth time says it was made after the move; any other folder there stays.
TEST(RelocationUpkeep, AStandInRecordedWithoutItsHandle) {
    const struct {
        const char* what;
        double moveBeforeBirth;  // seconds from the move to the stand-in's birth, whole seconds
        bool relinked;
    } cases[] = {
        {"made an hour after the move", 3600, true},
        {"made no later than the move", -1, false},
    };
    for (const auto& c : cases) {
        UpkeepWorld world;
        world.standIn();
        ASSERT_TRUE(world.cache.standIn);
        if (world.cache.standIn->born == 0) GTEST_SKIP() << "the file system of the test folder keeps no birth time";
        world.temp.write("home/Caches/App/written-meanwhile", "x");
        world.cache.standIn->handle.reset();
        const int64_t bornSecond = world.cache.standIn->born / 1'000'000'000;
        world.cache.date = Date::since1970(double(bornSecond) - c.moveBeforeBirth);
        ASSERT_TRUE(Relocation::saveRecords({world.cache, world.movies}, world.store));

        world.watch();
        const auto actions = world.actions();
        ASSERT_EQ(actions.size(), 1u) << c.what;
        EXPECT_EQ(actions[0].kind, c.relinked ? "move_linked" : "move_kept") << c.what;
        EXPECT_EQ(Relocation::isLink(world.cache.source), c.relinked) << c.what;
        EXPECT_EQ(entryExists(world.cache.source + "/written-meanwhile"), !c.relinked) << c.what;
        EXPECT_FALSE(world.records()[0].fallback) << c.what;
    }
}

// "Caches" swapped for a link to an outside folder, racing, while the disk is away: the
// stand-in is made only in the home's own folder and its identity is that folder's, as root
// and as an ordinary user; the outside folder never gets one.
TEST(RelocationUpkeep, RacingSwapsNeverPutAStandInOutside) {
    for (const bool unprivileged : testing::asUsers) {
        UpkeepWorld world;
        if (const auto why = whyNoStandIns(world.temp)) GTEST_SKIP() << *why;
        const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
        const testing::OutsideFolder outside(world.temp / "outside", owner);
        world.unplug();
        if (unprivileged) {
            fs::create_directories(world.store);
            fs::permissions(world.temp.path(), fs::perms(0755));
            for (const auto& entry : fs::recursive_directory_iterator(world.temp.path()))
                testing::giveTo(entry.path(), owner);
        }
        const auto race = [&] {
            testing::SwapRace swaps(world.home + "/Caches", outside.path());
            int stoodIn = 0;
            for (int round = 0; round < 300; ++round) {
                world.watch();
                if (!outside.unchanged()) {
                    std::fprintf(stderr, "round %d reached the outside folder\n", round);
                    return false;
                }
                const auto stored = world.records();
                if (stored.empty()) return false;
                if (stored[0].fallback) {
                    // The stand-in is the home's, as made: put the link back for the next round.
                    if (stored[0].standIn != Relocation::folderIdentity(swaps.real, "App") ||
                        ::unlinkat(swaps.real, "App", AT_REMOVEDIR) != 0 ||
                        ::symlinkat(world.cache.destination.c_str(), swaps.real, "App") != 0 ||
                        !Relocation::saveRecords({world.cache, world.movies}, world.store))
                        return false;
                    ++stoodIn;
                }
                if (!swaps.waitForSwap()) return false;
            }
            return stoodIn > 0;
        };
        EXPECT_TRUE(testing::runAs(unprivileged, race)) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

TEST(RelocationUpkeep, TheOverrideSilencesTheLogOnly) {
    UpkeepWorld world;
    const auto file = world.temp / "records.json";
    ScopedEnv override("KESTU_RELOCATIONS_FILE", file.c_str());
    ASSERT_TRUE(Relocation::saveRecords({world.cache}, world.store));
    world.unplug();
    EXPECT_EQ(world.watch().size(), 1u);
    EXPECT_TRUE(Relocation::records(world.store).at(0).fallback);
    EXPECT_TRUE(world.actions().empty());
}

TEST(RelocationUpkeep, AChangeMadeMeanwhileSurvives) {
    UpkeepWorld world;
    world.standIn();
    // While the pass asks who uses the stand-in, another process stores a move.
    auto other = world.movies;
    other.id = "other";
    other.source = world.home + "/Other";
    const auto meanwhile = world.temp / "meanwhile.json";
    ASSERT_TRUE(writeFileAtomically(
        meanwhile, *Relocation::recordsCoder().encode(std::vector{world.cache, world.movies, other})));
    writeTool(world.tools, "/usr/bin/lsof",
              "cp '" + meanwhile.string() + "' '" + Relocation::recordsURL(world.store).string() + "'");
    world.watch();
    const auto stored = world.records();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[0].fallback);
    EXPECT_EQ(stored[2], other);
}

}  // namespace
}  // namespace norvo
