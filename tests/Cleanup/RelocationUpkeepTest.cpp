#include "NorvoCore/Cleanup/RelocationUpkeep.hpp"

#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
                             .fallback = false};
    Relocation::Record movies{.id = "movies",
                              .title = "Movies",
                              .source = home + "/Work/Movies",
                              .destination = (temp / "disk/Work/Movies").string(),
                              .volumeName = "Backup",
                              .bytes = 2,
                              .date = Date::since1970(1'700'000'000),
                              .regrows = false,
                              .fallback = false};

    UpkeepWorld() {
        for (const auto* record : {&cache, &movies}) {
            fs::create_directories(record->destination);
            fs::create_directories(parentPath(record->source));
            fs::create_directory_symlink(record->destination, record->source);
        }
        fs::create_directories(tools);
        EXPECT_TRUE(Relocation::saveRecords({cache, movies}, store));
    }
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
        EXPECT_TRUE(Relocation::saveRecords({cache, movies}, store));
    }
};

TEST(RelocationUpkeep, DiskAwayAndBack) {
    UpkeepWorld world;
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
    EXPECT_FALSE(stored[1].fallback);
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

    fs::remove(world.tools / "usr/bin/lsof");  // the file is closed
    world.watch();
    EXPECT_TRUE(Relocation::isLink(world.cache.source));
    EXPECT_FALSE(world.records()[0].fallback);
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
    };
    for (const auto& c : cases) {
        UpkeepWorld world;
        world.standIn();
        c.prepare(world);
        const bool wasFolder = Relocation::isRealFolder(world.cache.source);
        EXPECT_TRUE(world.watch().empty()) << c.what;
        EXPECT_EQ(world.records()[0].fallback, !c.linked) << c.what;
        EXPECT_EQ(world.actions().size(), c.linked ? 1u : 0u) << c.what;
        if (c.linked) {
            EXPECT_EQ(fs::read_symlink(world.cache.source), world.cache.destination) << c.what;
        }
        if (wasFolder) {  // the stand-in is back where it was, the leftover untouched
            EXPECT_TRUE(Relocation::isRealFolder(world.cache.source)) << c.what;
            EXPECT_TRUE(fs::exists(world.cache.source + ".norvo-temporary/old")) << c.what;
        }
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
