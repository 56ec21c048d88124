#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "tests/Cleanup/AppBundles.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using Paths = std::vector<std::string>;

// Creates each folder (with its parents) below `base`.
void makeFolders(const std::string& base, std::initializer_list<const char*> relatives) {
    for (const auto* relative : relatives) fs::create_directories(base + "/" + relative);
}

// The link target of /proc/<pid>/exe once it names `path`, waiting up to five seconds.
bool runsFrom(pid_t pid, const std::string& path) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::error_code error;
        if (fs::read_symlink(link, error) == path) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A home folder, an applications folder and an empty tool root of their own, so that the
// rules never look at the machine's real folders or tools.
class OldVersions : public ::testing::Test {
protected:
    OldVersions()
        : base_(fs::canonical(root_.path())),
          home_((base_ / "home").string()),
          apps_((base_ / "Applications").string()),
          homeEnv_("HOME", home_.c_str()),
          rootsEnv_("KSTNORVO_APP_ROOTS", (apps_ + ":~/Applications").c_str()),
          tmpEnv_("TMPDIR", (base_ / "tmp").c_str()),
          toolEnv_("KSTNORVO_TOOL_ROOT", (base_ / "tools").c_str()) {
        for (const auto* folder : {"home", "Applications", "tmp", "tools"}) fs::create_directories(base_ / folder);
    }

    std::string inHome(const std::string& relative) const { return home_ + "/" + relative; }
    std::string share(const std::string& relative) const { return inHome(".local/share/" + relative); }
    std::string cache(const std::string& relative) const { return inHome(".cache/" + relative); }
    std::string app(const std::string& relative) const { return apps_ + "/" + relative; }

    static void bundle(const std::string& path, const std::string& identifier, const std::string& version) {
        testing::BundleKeys keys{{"CFBundleIdentifier", identifier}};
        if (!version.empty()) keys["CFBundleShortVersionString"] = version;
        testing::writeBundle(path, keys);
    }

    TempFolder root_;
    fs::path base_;
    std::string home_;
    std::string apps_;
    ScopedEnv homeEnv_;
    ScopedEnv rootsEnv_;
    ScopedEnv tmpEnv_;
    ScopedEnv toolEnv_;
};

TEST_F(OldVersions, ToolVersionsKeepTheNewestAndThoseInUseComparingNumbers) {
    makeFolders(share("claude/versions"), {"1.0.9", "2.0.1/bin", "2.0.5"});
    makeFolders(cache("tool"), {"1.10.0", "1.9.5"});
    makeFolders(inHome("Library/Application Support/Agent"), {"0.1", "0.2"});
    const Paths processes{share("claude/versions/2.0.1/bin/claude"), share("claude/versions/1.0.9x/claude")};
    EXPECT_EQ(Cleanup::oldToolVersions(processes),
              (Paths{cache("tool/1.9.5"), share("claude/versions/1.0.9"),
                     inHome("Library/Application Support/Agent/0.1")}));
    // Without the process the version it runs from is offered too.
    EXPECT_EQ(Cleanup::oldToolVersions({}).size(), 4U);
}

TEST_F(OldVersions, ToolVersionsAreFoundAtMostThreeLevelsBelowARoot) {
    makeFolders(share("a/b"), {"2.0", "2.1"});
    makeFolders(share("c/d/e"), {"3.0", "3.1"});
    // The root's own entries count as well.
    makeFolders(cache(""), {"1.0", "1.1"});
    EXPECT_EQ(Cleanup::oldToolVersions({}), (Paths{cache("1.0"), share("a/b/2.0")}));
}

TEST_F(OldVersions, LinksFilesAndLinkedRootsAreNoVersionFolders) {
    makeFolders(share("tool"), {"0.5", "1.0"});
    makeFolders(inHome("elsewhere"), {"2.0", "9.0", "9.1"});
    fs::create_directory_symlink(inHome("elsewhere/2.0"), share("tool/2.0"));
    std::ofstream(share("tool/1.2")) << "a binary";
    EXPECT_EQ(Cleanup::oldToolVersions({}), Paths{share("tool/0.5")});
    // A root behind a link is not searched at all.
    fs::create_directory_symlink(inHome("elsewhere"), inHome(".cache"));
    EXPECT_EQ(Cleanup::oldToolVersions({}), Paths{share("tool/0.5")});
}

TEST_F(OldVersions, SkippedNamesHiddenFoldersAndBundlesAreNotSearched) {
    for (const auto* name : {"Google", "Containers", "Tool.app", ".hidden"})
        makeFolders(inHome("Library/Application Support/") + name + "/x", {"1.0", "1.1"});
    makeFolders(share("project/node_modules"), {"1.0", "1.1"});
    // Names are compared exactly.
    makeFolders(share("google/x"), {"1.0", "1.1"});
    makeFolders(share("Tool.apps"), {"1.0", "1.1"});
    EXPECT_EQ(Cleanup::oldToolVersions({}), (Paths{share("Tool.apps/1.0"), share("google/x/1.0")}));
}

TEST_F(OldVersions, EqualToolVersionsKeepOnlyTheFirstInTheListing) {
    makeFolders(share("tool"), {"2.0", "v2.0", "1.9"});
    Paths equal;
    for (const auto& name : Uninstall::listFolder(share("tool")).value_or(Paths{}))
        if (name != "1.9") equal.push_back(share("tool/" + name));
    ASSERT_EQ(equal.size(), 2U);
    // The first of 2.0 and v2.0 in the listing stays; the other goes with 1.9.
    Paths expected{share("tool/1.9"), equal[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Cleanup::oldToolVersions({}), expected);
}

TEST_F(OldVersions, ASingleVersionFolderIsSearchedFurther) {
    makeFolders(share("tool/3.0"), {"1.0", "1.1"});
    makeFolders(share("lonely/4.0"), {"lib"});
    EXPECT_EQ(Cleanup::oldToolVersions({}), Paths{share("tool/3.0/1.0")});
}

TEST_F(OldVersions, TheVersionFolderPatternDecidesWhatCounts) {
    // Each name sits beside 0.0.1: when it counts, 0.0.1 is the older one and is offered.
    const std::vector<std::pair<std::string, bool>> cases{
        {"2.0.14", true},  {"1.2.3-beta.4", true}, {"10.0.0+build.5", true}, {"v2.0.14", true},
        {"2.0_rc", true},  {"1.2.3.4.5", true},    {"1", false},              {"release-1.2", false},
        {"1.2-", false},   {"1.2 beta", false},    {"V1.2", false},          {"\u0661.\u0662", false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string folder = cache("case" + std::to_string(index));
        makeFolders(folder, {"0.0.1"});
        fs::create_directory(folder + "/" + cases[index].first);
    }
    const auto offered = Cleanup::oldToolVersions({});
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string older = cache("case" + std::to_string(index) + "/0.0.1");
        EXPECT_EQ(std::find(offered.begin(), offered.end(), older) != offered.end(), cases[index].second)
            << cases[index].first;
    }
    EXPECT_EQ(offered.size(), 6U);
}

TEST_F(OldVersions, OlderAppCopiesInTheUserFoldersOnlyWithTheFlag) {
    bundle(app("Editor.app"), "com.example.Editor", "3.1");
    bundle(inHome("Downloads/Editor.app"), "com.example.Editor", "3.0");
    // Alone with its identifier, or without one: never offered.
    bundle(inHome("Downloads/Viewer.app"), "com.example.Viewer", "0.1");
    testing::writeBundle(inHome("Desktop/Bare.app"), testing::BundleKeys{});
    testing::writeBundle(app("Bare.app"), testing::BundleKeys{});
    EXPECT_EQ(Cleanup::oldAppVersions(true, {}), Paths{inHome("Downloads/Editor.app")});
    EXPECT_TRUE(Cleanup::oldAppVersions(false, {}).empty());
}

TEST_F(OldVersions, AppCopiesOfEqualVersionsOrInUseStay) {
    bundle(app("Same.app"), "com.example.Same", "2.0");
    bundle(inHome("Applications/Same.app"), "com.example.Same", "2.0");
    // The same numbers in the same order only: 2.0.0 is newer than 2.0.
    bundle(app("Trail.app"), "com.example.Trail", "2.0");
    bundle(inHome("Applications/Trail.app"), "com.example.Trail", "2.0.0");
    bundle(app("Used.app"), "com.example.Used", "5.0");
    bundle(app("Used 4.app"), "com.example.Used", "4.0");
    bundle(inHome("Applications/Used.app"), "com.example.Used", "5.1");
    // One folder down takes part like the top of the root.
    bundle(app("Utilities/Console.app"), "com.example.Console", "1.0");
    bundle(inHome("Applications/Console.app"), "com.example.Console", "1.1");
    // Without a readable version a copy is older than any with one; two such copies stay.
    bundle(app("Plain.app"), "com.example.Plain", "");
    bundle(inHome("Applications/Plain.app"), "com.example.Plain", "1.0");
    bundle(app("Blank.app"), "com.example.Blank", "");
    bundle(inHome("Applications/Blank.app"), "com.example.Blank", "beta");
    EXPECT_EQ(Cleanup::oldAppVersions(false, {app("Used 4.app/Contents/MacOS/Used")}),
              (Paths{app("Plain.app"), app("Trail.app"), app("Used.app"), app("Utilities/Console.app")}));
}

TEST_F(OldVersions, ARunningAppCopyStays) {
    bundle(app("Old.app"), "com.example.Sleeper", "1.0");
    bundle(inHome("Applications/Sleeper.app"), "com.example.Sleeper", "2.0");
    EXPECT_EQ(Cleanup::oldAppVersions(false, {}), Paths{app("Old.app")});

    const std::string executable = app("Old.app/Contents/MacOS/Old");
    fs::create_directories(fs::path(executable).parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), executable);
    fs::permissions(executable, fs::perms::owner_all);
    testing::ShellChild child("exec '" + executable + "' 30");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(runsFrom(child.pid(), executable));
    // Known as running from the process table, without any executable path given.
    EXPECT_TRUE(Cleanup::oldAppVersions(false, {}).empty());
}

TEST_F(OldVersions, AppsAreGroupedByIdentifierInInputOrder) {
    using testing::makeApp;
    const std::vector<Uninstall::App> apps{makeApp("B", "/x/B.app", "com.b"), makeApp("N", "/x/N.app"),
                                           makeApp("A2", "/y/A.app", "com.a"), makeApp("B2", "/y/B.app", "com.b"),
                                           makeApp("A", "/x/A.app", "com.a")};
    const auto groups = Cleanup::appsByBundleID(apps);
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups.at("com.a"), (std::vector<Uninstall::App>{apps[2], apps[4]}));
    EXPECT_EQ(groups.at("com.b"), (std::vector<Uninstall::App>{apps[0], apps[3]}));
}

TEST_F(OldVersions, SystemItemsOfferOldAppAndToolVersions) {
    bundle(app("Editor.app"), "com.example.Editor", "3.1");
    bundle(inHome("Applications/Editor.app"), "com.example.Editor", "3.0");
    makeFolders(share("tool"), {"1.0", "1.1"});
    const Date now = Date::now();
    const auto items = Cleanup::systemItems({}, {}, false, now);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].id, "old-app-versions");
    EXPECT_EQ(items[0].paths, Paths{inHome("Applications/Editor.app")});
    EXPECT_EQ(items[0].removal, Cleanup::Removal::trash);
    EXPECT_FALSE(items[0].recommended);
    EXPECT_FALSE(items[0].bytes);
    EXPECT_EQ(items[1].id, "old-tool-versions");
    EXPECT_EQ(items[1].paths, Paths{share("tool/1.0")});
    EXPECT_EQ(items[1].removal, Cleanup::Removal::remove);
    EXPECT_FALSE(items[1].bytes);
    // What runs from them keeps both rows away.
    EXPECT_TRUE(
        Cleanup::systemItems({}, {inHome("Applications/Editor.app/Contents/MacOS/Editor"), share("tool/1.0/t")}, false,
                             now)
            .empty());
}

}  // namespace
}  // namespace norvo
