/*
 * Checks the fixed tables of the clean-up and the rules that hold an entry back: target rows and
 * id lists, the JSON form of an item, busy programs, and path checks. busyReason turns a target,
 * its paths and a set of running names into an item, and runningNames draws such a set from a
 * process table. The path tests cover two different rules: isSafePath is tried on real folders and
 * a symlink under a temporary home, while isInProtectedFolder compares text alone.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Measure/ProcessTable.hpp"
#include "tests/support/FakeProcessSource.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

const Coder coder{};

TEST(CleanupCatalogue, FixedRowsAndIDLists) {
    // Order matters as well as the count: the tests below take targets()[0] as the Xcode row.
    ASSERT_EQ(Cleanup::targets().size(), 11u);
    EXPECT_EQ(Cleanup::fixedIDs().front(), "xcode-derived-data");
    EXPECT_EQ(Cleanup::fixedIDs().back(), "huggingface-models");
    for (const auto& target : Cleanup::targets()) {
        EXPECT_EQ(target.removal, Cleanup::Removal::contents) << target.id;
        EXPECT_EQ(target.folders.size(), 1u) << target.id;
        // The right side is false for the model row alone, so this demands the recommendation on
        // the other ten rows.
        EXPECT_EQ(target.recommended, target.id != "huggingface-models") << target.id;
    }
    EXPECT_EQ(Cleanup::targets()[0].titleRu, "Xcode DerivedData");
    EXPECT_EQ(Cleanup::targets()[0].busy, Cleanup::buildToolNames());
    EXPECT_EQ(Cleanup::targets()[9].busy, (std::set<std::string>{"java", "gradle"}));

    const std::vector<std::string> dynamic{"unavailable-simulators",
                                           "installers",
                                           "project-build-folders",
                                           "temp-files",
                                           "old-logs",
                                           "partial-downloads",
                                           "homebrew-old",
                                           "device-support",
                                           "old-simulator-runtimes",
                                           "old-app-versions",
                                           "old-tool-versions",
                                           "simulator-images-installed",
                                           "simulator-images-spare"};
    // Compared as whole lists, so an added id, a missing one or a changed order fails.
    EXPECT_EQ(Cleanup::dynamicIDs(), dynamic);
    EXPECT_EQ(Cleanup::systemIDs().size(), 10u);

    const auto& rows = Cleanup::dynamicTargets();
    ASSERT_EQ(rows.size(), 3u);
    // The three rows cover three ways of removal: by a command, to the Trash and by deleting. The
    // Trash row waits for no program.
    EXPECT_EQ(rows[0].removal, Cleanup::Removal::command);
    EXPECT_EQ(rows[1].removal, Cleanup::Removal::trash);
    EXPECT_TRUE(rows[1].busy.empty());
    EXPECT_EQ(rows[2].removal, Cleanup::Removal::remove);
    EXPECT_TRUE(rows[2].busy.contains("bun"));
    EXPECT_TRUE(rows[2].busy.contains("XCBBuildService"));
    EXPECT_EQ(Cleanup::defaultProjectRoots().size(), 9u);
}

TEST(CleanupCatalogue, ItemJSONLeavesOutAbsentKeysAndRefusesUnknownRemoval) {
    // With nothing running there is no skip reason, and neither size nor command has been set, so
    // all four keys must be left out.
    Cleanup::Item item = Cleanup::busyReason(Cleanup::targets()[0], {"/h/a"}, {});
    const auto json = coder.toJson(item);
    for (const char* key : {"bytes", "skipped", "skippedRu", "command"}) EXPECT_FALSE(json.contains(key)) << key;
    EXPECT_EQ(json["removal"], "contents");

    item.removal = Cleanup::Removal::remove;
    // Five billion does not fit in 32 bits, so a narrower type anywhere on the way would break the
    // round trip.
    item.bytes = 5'000'000'000;
    item.command = "sudo rm -rf x";
    const auto back = coder.decode<Cleanup::Item>(*coder.encode(item));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, item);
    // The enumerator is called remove but its word in JSON is "delete", which is why "remove" is
    // refused below.
    EXPECT_EQ(coder.toJson(item)["removal"], "delete");

    // This JSON was taken before the item was changed, so it is a valid record without bytes until
    // its removal key is erased.
    auto text = json;
    text.erase("removal");
    EXPECT_FALSE(coder.fromJson<Cleanup::Item>(text)) << "removal is required";
    // The word must match exactly: a capital letter, an empty text or a trailing space is refused,
    // not corrected.
    for (const char* word : {"remove", "Delete", "", "trash "}) {
        text["removal"] = word;
        EXPECT_FALSE(coder.fromJson<Cleanup::Item>(text)) << word;
    }
    text["removal"] = "admin";
    const auto admin = coder.fromJson<Cleanup::Item>(text);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->removal, Cleanup::Removal::admin);
    EXPECT_FALSE(admin->bytes);
}

TEST(CleanupCatalogue, BusyReasonNamesTheFirstBusyProgramInCodePointOrder) {
    const auto& derived = Cleanup::targets()[0];
    struct Case {
        std::set<std::string> running;
        std::optional<std::string> first;
    };
    // Capitals sort before small letters, so XCBBuildService is named ahead of xcodebuild, and
    // SWBBuildService ahead of both small-letter names. Among small letters, swift-build precedes
    // xcodebuild. Finder and bash are not in this target's busy set and give no reason.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"Finder", "bash"}, std::nullopt},
        {{"xcodebuild", "XCBBuildService"}, "XCBBuildService"},
        {{"xcodebuild", "swift-build"}, "swift-build"},
        {{"xcodebuild", "swift-frontend", "SWBBuildService"}, "SWBBuildService"},
        {{"xcodebuild"}, "xcodebuild"},
    };
    for (const auto& c : cases) {
        const auto item = Cleanup::busyReason(derived, {"/p"}, c.running);
        if (!c.first) {
            EXPECT_FALSE(item.skipped);
            EXPECT_FALSE(item.skippedRu);
            continue;
        }
        EXPECT_EQ(item.skipped, *c.first + " is running");
        EXPECT_EQ(item.skippedRu, "сейчас работает " + *c.first);
        // A skipped item still carries its paths and the target's after value, but no size.
        EXPECT_EQ(item.paths, std::vector<std::string>{"/p"});
        EXPECT_FALSE(item.bytes);
        EXPECT_EQ(item.after, derived.after);
    }
}

TEST(CleanupCatalogue, RunningNamesComeFromTheProcessTable) {
    TempFolder store;
    auto source = std::make_shared<testing::FakeProcessSource>();
    source->add(10, 1, 501, "XCBBuildService");
    source->add(11, 1, 501, "npm");
    // A second process named npm must not add a second entry, since the result is a set of names.
    source->add(12, 1, 0, "npm");
    const ProcessTable table(source, std::make_shared<ManualClock>(), store.path());
    EXPECT_EQ(Cleanup::runningNames(table), (std::set<std::string>{"XCBBuildService", "npm"}));
}

TEST(CleanupCatalogue, SafePathsInATemporaryHome) {
    TempFolder folder;
    // Made canonical because the temporary folder may itself lie behind a symlink, as /tmp does on
    // macOS, and a path through a link is refused below.
    const std::string home = fs::canonical(folder.path()).string() + "/home";
    fs::create_directories(home + "/ab/cd");
    // This folder and the next exist, so their refusal comes from the one-character name and not
    // from a missing path.
    fs::create_directories(home + "/a");
    fs::create_directories(home + "/é");
    fs::create_directories(home + "/outside-target");
    // The link leads to an existing folder inside home, so the two link cases fail because of the
    // link itself and not because of where it points.
    fs::create_symlink(home + "/outside-target", home + "/link");
    fs::create_directories(home + "/outside-target/x");
    // The calls with one argument take home from the environment, so HOME has to be set before the
    // first of them.
    const ScopedEnv env("HOME", home.c_str());

    struct Case {
        std::string path;
        bool safe;
    };
    // A path is judged by where it leads: ~, a dot, a parent step and a trailing slash all pass
    // when the result is an existing folder below home. The path home + "x/ab" begins with the
    // same text as home but lies outside it.
    const std::vector<Case> cases{
        {home + "/ab", true},
        {home + "/ab/cd", true},
        {"~/ab", true},
        {home + "/./ab/", true},
        {home + "/ab/../ab", true},
        {"ab/../ab", false},  // relative
        {home + "/a", false},  // one character directly under home
        {home + "/é", false},  // one character of two bytes
        {home, false},
        {home + "/", false},
        {home + "/..", false},
        {home + "/link", false},
        {home + "/link/x", false},
        {home + "/missing", false},
        {"/etc/hostname", false},
        {home + "x/ab", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::isSafePath(c.path), c.safe) << c.path;
    EXPECT_FALSE(Cleanup::isSafePath("/etc/hostname", "")) << "an unknown home makes nothing safe";
    // Every absolute path lies below /, so a home of / must not be enough to let this one pass.
    EXPECT_FALSE(Cleanup::isSafePath("/etc/hostname", "/"));
    // A trailing slash on a real home makes no difference.
    EXPECT_TRUE(Cleanup::isSafePath(home + "/ab", home + "/"));
}

TEST(CleanupCatalogue, ProtectedFoldersComparedAsText) {
    // This home need not exist, since the check works on text and not on the disk.
    const std::string home = "/Users/me";
    EXPECT_TRUE(Cleanup::isInProtectedFolder("/Users/me/Desktop", home));
    EXPECT_TRUE(Cleanup::isInProtectedFolder("/Users/me/Documents/Projects", home));
    EXPECT_TRUE(Cleanup::isInProtectedFolder("/Users/me/Downloads/a.dmg", home));
    // The match must end at a folder boundary, so DesktopX is not taken for something in Desktop.
    EXPECT_FALSE(Cleanup::isInProtectedFolder("/Users/me/DesktopX", home));
    EXPECT_FALSE(Cleanup::isInProtectedFolder("/Users/me/Developer", home));
    // Unlike isSafePath, this check does not resolve parent steps, so callers must standardize the
    // path first to have it recognised.
    EXPECT_FALSE(Cleanup::isInProtectedFolder("/Users/me/x/../Desktop", home)) << "not standardized";
}

}  // namespace
}  // namespace norvo
