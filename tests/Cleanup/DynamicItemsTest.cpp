#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

using testing::day;

using testing::setModified;
using testing::setModifiedTree;

// A home folder of its own, reached through no link, for the length of one test.
class DynamicItems : public ::testing::Test {
protected:
    DynamicItems() : home_(fs::canonical(folder_.path()).string() + "/home"), env_("HOME", home_.c_str()) {
        fs::create_directories(home_);
    }

    fs::path file(const std::string& relative, const std::string& content = "x") const {
        const fs::path path = fs::path(home_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path;
    }
    fs::path folder(const std::string& relative) const {
        const fs::path path = fs::path(home_) / relative;
        fs::create_directories(path);
        return path;
    }

    const Date now_ = Date::since1970(std::floor(Date::now().secondsSince1970));
    TempFolder folder_;
    std::string home_;
    ScopedEnv env_;
};

TEST_F(DynamicItems, OldInstallersByExtensionLinkAndAge) {
    struct Case {
        std::string relative;
        double age;
        bool found;
    };
    const std::vector<Case> cases{
        {"Downloads/setup.DMG", 2 * day, true},
        {"Downloads/setup.dmg", 23 * 3600, false},
        {"Downloads/exact.xip", day, true},  // at least a day
        {"Downloads/almost.iso", day - 1, false},
        {"Downloads/old.zip", 30 * day, false},
        {"Downloads/Tool.MPKG", 30 * day, true},
        {"Downloads/noext", 30 * day, false},
        {"Desktop/disk.iso", 3 * day, true},
        {"Downloads/sub/deep.dmg", 30 * day, false},  // only the direct entries
    };
    for (const auto& c : cases) setModified(file(c.relative), now_.adding(-c.age));
    // A bundle-style package folder counts; a link never does, whatever it points at.
    const auto bundle = folder("Downloads/Installer.pkg");
    file("Downloads/Installer.pkg/Contents/x");
    setModifiedTree(bundle, now_.adding(-5 * day));
    fs::create_symlink(home_ + "/Downloads/setup.DMG", home_ + "/Downloads/a.pkg");
    setModified(home_ + "/Downloads/a.pkg", now_.adding(-10 * day));

    std::vector<std::string> expected{bundle.string()};
    for (const auto& c : cases)
        if (c.found) expected.push_back(home_ + "/" + c.relative);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Cleanup::oldInstallers(now_), expected);
}

TEST_F(DynamicItems, InstallersFolderBehindALinkIsNotSearched) {
    const auto real = folder("RealDownloads");
    setModified(file("RealDownloads/a.dmg"), now_.adding(-9 * day));
    fs::create_symlink(real, home_ + "/Downloads");
    EXPECT_TRUE(Cleanup::oldInstallers(now_).empty());
    EXPECT_EQ(Cleanup::installersIn(real.string(), now_), std::vector<std::string>{real.string() + "/a.dmg"});
}

// Lays out a project folder with its marker file and a build folder holding one package.
fs::path project(const fs::path& at, const char* buildName, const char* marker) {
    fs::create_directories(at / buildName / "pkg");
    std::ofstream(at / marker) << "{}";
    std::ofstream(at / buildName / "pkg" / "index.js") << "";
    return at / buildName;
}

TEST_F(DynamicItems, ProjectBuildFolders) {
    const auto root = folder("Developer");
    const auto idle = project(root / "idle", "node_modules", "package.json");
    const auto swift = project(root / "group/tool", ".build", "Package.swift");
    project(root / "touched", "node_modules", "package.json");
    fs::create_directories(root / "unmarked/node_modules");
    const auto level5 = project(root / "a/b/c/d/p5", "node_modules", "package.json");
    const auto level6 = project(root / "a/b/c/d/e/p6", "node_modules", "package.json");
    for (const char* skipped : {".hidden/p", "Pods/p", "App.app/p", "App.xcodeproj/p", "W.xcworkspace/p",
                                "idle/node_modules/inner"})
        project(root / skipped, "node_modules", "package.json");
    project(folder("Elsewhere") / "p", "node_modules", "package.json");
    fs::create_symlink(fs::path(home_) / "Elsewhere", root / "linked");
    const auto exact = project(root / "exact", "node_modules", "package.json");
    const auto fresh = project(root / "fresh", "node_modules", "package.json");

    setModifiedTree(folder_.path(), now_.adding(-8 * day));
    std::ofstream(root / "touched/README.md") << "changed";
    setModified(root / "touched/README.md", now_.adding(-day));
    setModified(root / "touched", now_.adding(-8 * day));
    setModifiedTree(root / "exact", now_.adding(-7 * day));  // at least a week
    setModified(fresh / "pkg", now_.adding(-6 * day));       // a direct entry of the build folder

    const std::vector<std::string> expected = [&] {
        std::vector<std::string> list{idle.string(), swift.string(), level5.string(), exact.string()};
        std::sort(list.begin(), list.end());
        return list;
    }();
    EXPECT_EQ(Cleanup::projectBuildFolders({root.string(), root.string()}, now_), expected);
    // From a root one level down, the project at level 6 is at level 5; the rest is found once.
    auto fromBoth = expected;
    fromBoth.push_back(level6.string());
    std::sort(fromBoth.begin(), fromBoth.end());
    EXPECT_EQ(Cleanup::projectBuildFolders({(root / "a").string(), root.string()}, now_), fromBoth);

    // Roots that are missing, links or outside the home folder are not searched.
    EXPECT_TRUE(Cleanup::projectBuildFolders({(root / "linked").string(), home_ + "/missing", "/tmp"}, now_).empty());
}

TEST_F(DynamicItems, LatestChangeLooksOneLevelDown) {
    const auto dir = folder("p");
    file("p/sub/deep");
    setModifiedTree(dir, now_.adding(-10 * day));
    setModified(dir / "sub/deep", now_);
    EXPECT_EQ(Cleanup::latestChange(dir.string()), now_.adding(-10 * day));
    setModified(dir / "sub", now_.adding(-day));
    EXPECT_EQ(Cleanup::latestChange(dir.string()), now_.adding(-day));
    EXPECT_EQ(Cleanup::latestChange(home_ + "/none"), Date::distantPast());
}

class UnavailableSimulators : public DynamicItems {
protected:
    UnavailableSimulators() : tools_(folder_.path() / "tools"), root_("KSTNORVO_TOOL_ROOT", tools_.c_str()) {}

    // A stand-in xcrun that records each run and answers the unavailable-device list.
    void fakeTool(const std::string& answer, int status = 0) const {
        testing::writeTool(tools_, "/usr/bin/xcrun",
                           "echo \"$*\" >> '" + (folder_.path() / "runs").string() + "'\n"
                           "[ \"$*\" = 'simctl list devices unavailable -j' ] || exit 9\n"
                           "cat <<'JSON'\n" + answer + "\nJSON\nexit " + std::to_string(status));
    }
    std::string runs() const {
        std::ifstream in(folder_.path() / "runs");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string devices() const { return home_ + "/Library/Developer/CoreSimulator/Devices"; }

    fs::path tools_;
    ScopedEnv root_;
};

TEST_F(UnavailableSimulators, ListsExistingSafeDeviceFolders) {
    folder("Library/Developer/CoreSimulator/Devices/AAA/data");
    folder("Library/Developer/CoreSimulator/Devices/CCC/data");
    folder("Elsewhere/DDD/data");
    fs::create_symlink(home_ + "/Elsewhere/DDD", devices() + "/LINK");
    fakeTool(R"({"devices": {
        "com.apple.CoreSimulator.SimRuntime.iOS-15-0": [
            {"udid": "AAA", "dataPath": ")" + devices() + R"(/AAA/data"},
            {"udid": "BBB", "dataPath": ")" + devices() + R"(/BBB/data"},
            {"udid": "NOPATH"},
            {"udid": "NUMBER", "dataPath": 5}
        ],
        "com.apple.CoreSimulator.SimRuntime.iOS-14-0": [
            {"udid": "LINK", "dataPath": ")" + devices() + R"(/LINK/data"},
            {"udid": "OUT", "dataPath": "/tmp/data"},
            {"udid": "CCC", "dataPath": ")" + devices() + R"(/CCC/data"}
        ],
        "empty": []
    }})");
    EXPECT_EQ(Cleanup::unavailableSimulators(), (std::vector<std::string>{devices() + "/CCC", devices() + "/AAA"}));
    EXPECT_EQ(runs(), "simctl list devices unavailable -j\n");
}

TEST_F(UnavailableSimulators, NothingWithoutToolDevicesFolderOrAnUnderstoodAnswer) {
    folder("Library/Developer/CoreSimulator/Devices/AAA/data");
    const std::string good = R"({"devices": {"r": [{"dataPath": ")" + devices() + R"(/AAA/data"}]}})";
    {
        const ScopedEnv noTool("KSTNORVO_TOOL_ROOT", (folder_.path() / "empty-root").c_str());
        fakeTool(good);
        EXPECT_TRUE(Cleanup::unavailableSimulators().empty());
        EXPECT_EQ(runs(), "") << "nothing is run without the tool";
    }
    fakeTool(good);
    ASSERT_EQ(Cleanup::unavailableSimulators().size(), 1u);

    for (const std::string& answer : {std::string("not json"), std::string("[]"), std::string(R"({"devices": []})"),
                                      std::string(R"({"devices": {"r": {}}})"),
                                      std::string(R"({"devices": {"r": [1]}, "x": 1})"),
                                      R"({"devices": {"r": [{"dataPath": ")" + devices() + R"(/AAA/data"}], "s": 5}})"}) {
        fakeTool(answer);
        EXPECT_TRUE(Cleanup::unavailableSimulators().empty()) << answer;
    }
    fakeTool(good, 1);
    EXPECT_TRUE(Cleanup::unavailableSimulators().empty()) << "a failed run";

    fs::remove_all(devices());
    fs::remove(folder_.path() / "runs");
    fakeTool(good);
    EXPECT_TRUE(Cleanup::unavailableSimulators().empty());
    EXPECT_EQ(runs(), "") << "nothing is run without the devices folder";
}

}  // namespace
}  // namespace norvo
