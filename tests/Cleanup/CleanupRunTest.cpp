#include "NorvoCore/Cleanup/Cleanup.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include "tests/Cleanup/CleanupHome.hpp"
#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/MountNamespace.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/ShellChild.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::CleanupHome;
using testing::ListMeasurer;

using testing::day;
// 3.2 GiB in KiB, as du would report it (rounded down).
constexpr int64_t threePointTwoGiBInKiB = 3'355'443;

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CleanupRun : public ::testing::Test, protected CleanupHome {
protected:
    CleanupRun() {
        measurer_.fallback = 100 * 1024;
        makeFile(yarn_ + "/v6/npm-a.tgz");
        makeFile(yarn_ + "/.hidden");
        measurer_.sizes[yarn_] = threePointTwoGiBInKiB;
    }

    Cleanup::Result run(const std::vector<std::string>& ids, const std::string& detail = "", bool logActions = true,
                        bool allowAdmin = false, const NorvoConfig& config = {}) {
        return Cleanup::run(ids, "agent", detail, config, logActions, allowAdmin, measurer_.measurer(), table(),
                            *trash(), store);
    }

    Cleanup::Result clean(const std::vector<Cleanup::Item>& list, const std::vector<std::string>& ids,
                          bool allowAdmin = false) {
        return Cleanup::clean(list, ids, "owner", "", true, allowAdmin, *trash(), store);
    }

    const std::string yarn_ = inHome("Library/Caches/Yarn");
    ListMeasurer measurer_;
};

TEST_F(CleanupRun, EmptiesTheChosenFolderOnceAndLogsIt) {
    const auto result = run({"yarn-cache", "unknown-id", "yarn-cache", "installers"}, "agent asked");
    EXPECT_EQ(result.cleaned, std::vector<std::string>{"yarn-cache"});
    // Old installers are not even looked for while the owner's folders are closed to the clean-up.
    EXPECT_EQ(result.skipped, (std::map<std::string, std::string>{{"installers", "nothing to clean"},
                                                                  {"unknown-id", "nothing to clean"}}));
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    EXPECT_GE(result.freedBytes, 0);
    ASSERT_TRUE(fs::is_directory(yarn_));
    EXPECT_EQ(entriesOf(yarn_), std::vector<std::string>{});

    const auto actions = this->actions();
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0].actor, "agent");
    EXPECT_EQ(actions[0].kind, "cleanup");
    EXPECT_EQ(actions[0].pid, 0);
    EXPECT_EQ(actions[0].name, "Yarn cache");
    EXPECT_EQ(actions[0].detail, "3.2 GB · contents · 1 path(s) · agent asked");
    EXPECT_LE(std::abs(actions[0].date.since(Date::now())), 60);
}

TEST_F(CleanupRun, TheLogDetailWithoutTheCallersTextAndWithoutASize) {
    run({"yarn-cache"});
    makeFile(yarn_ + "/again");
    measurer_.sizes[yarn_] = std::nullopt;
    run({"yarn-cache"});
    const auto actions = this->actions();  // newest first
    ASSERT_EQ(actions.size(), 2U);
    EXPECT_EQ(actions[1].detail, "3.2 GB · contents · 1 path(s)");
    EXPECT_EQ(actions[0].detail, "? GB · contents · 1 path(s)");
}

TEST_F(CleanupRun, ABusyItemIsSkippedUntouchedAndUnlogged) {
    processes->add(41, 1, ::getuid(), "yarn");
    const auto result = run({"yarn-cache"});
    EXPECT_EQ(result.cleaned, std::vector<std::string>{});
    EXPECT_EQ(result.skipped, (std::map<std::string, std::string>{{"yarn-cache", "yarn is running"}}));
    EXPECT_EQ(entriesOf(yarn_), (std::vector<std::string>{".hidden", "v6"}));
    EXPECT_TRUE(actions().empty());
}

TEST_F(CleanupRun, WithoutLoggingTheActionLogIsNotTouched) {
    const auto result = run({"yarn-cache"}, "detail", false);
    EXPECT_EQ(result.cleaned, std::vector<std::string>{"yarn-cache"});
    EXPECT_FALSE(fs::exists(store / "actions.jsonl"));
}

TEST_F(CleanupRun, AnEmptyRequestStillGivesAWholeResult) {
    const auto result = run({});
    Cleanup::Result empty;
    empty.freedBytes = result.freedBytes;
    EXPECT_EQ(result, empty);
    EXPECT_GE(result.freedBytes, 0);
    EXPECT_EQ(entriesOf(yarn_).size(), 2U);
    // Every key is written, and every key is needed to read it back.
    const auto text = NorvoStore::encoder().encode(result);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"cleaned\":[],\"errors\":[],\"freedBytes\":" + std::to_string(result.freedBytes) +
                         ",\"skipped\":{}}");
    EXPECT_EQ(NorvoStore::decoder().decode<Cleanup::Result>(*text), result);
    EXPECT_FALSE(NorvoStore::decoder().decode<Cleanup::Result>(R"({"cleaned":[],"errors":[],"freedBytes":0})"));
}

TEST_F(CleanupRun, InstallersLandInTheTrashWithTheirRecords) {
    std::ofstream(store / "cleanup-user-folders");
    const std::string dmg = inHome("Downloads/Tool.dmg");
    const std::string pkg = inHome("Desktop/Setup.pkg");
    for (const auto& file : {dmg, pkg}) {
        makeFile(file);
        testing::setModified(file, Date::now().adding(-3 * day));
    }
    const auto result = run({"installers"});
    EXPECT_EQ(result.cleaned, std::vector<std::string>{"installers"});
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dmg));
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_EQ(entriesOf(trashFolder + "/files"), (std::vector<std::string>{"Setup.pkg", "Tool.dmg"}));
    EXPECT_EQ(entriesOf(trashFolder + "/info"),
              (std::vector<std::string>{"Setup.pkg.trashinfo", "Tool.dmg.trashinfo"}));
    EXPECT_EQ(actions().at(0).detail, "0.2 GB · trash · 2 path(s)");
}

TEST_F(CleanupRun, AFolderSwappedForALinkAfterTheListIsReportedAndTheOutsideKept) {
    const fs::path outside = base() / "outside" / "Caches";
    makeFile(outside / "Yarn" / "precious.txt");
    // While the list is measured, the cache folder is replaced by a link to the outside one.
    measurer_.onMeasure = [&](const std::string& path) {
        if (path != yarn_ || fs::is_symlink(inHome("Library/Caches"))) return;
        fs::rename(inHome("Library/Caches"), inHome("Library/Caches-aside"));
        fs::create_directory_symlink(outside, inHome("Library/Caches"));
    };
    const auto result = run({"yarn-cache"});
    EXPECT_EQ(result.cleaned, std::vector<std::string>{"yarn-cache"});
    EXPECT_EQ(result.errors, std::vector<std::string>{yarn_ + ": refused (outside home or a link)"});
    EXPECT_TRUE(fs::exists(outside / "Yarn" / "precious.txt"));
    EXPECT_EQ(actions().at(0).detail, "3.2 GB · contents · 1 path(s) · 1 error(s)");
}

// A bind mount keeps the disk's device number: emptying the cache must still stop at the
// folder mounted inside it, report it, and leave what it shows whole.
TEST_F(CleanupRun, AFolderMountedInsideAnItemIsNotEmptied) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    const std::string bind = yarn_ + "/bind";
    for (const bool unprivileged : {false, true}) {
        const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
        makeFile(yarn_ + "/v6/npm-a.tgz");
        fs::create_directories(bind);
        const testing::OutsideFolder outside(base() / ("outside-" + std::to_string(owner)), owner);
        if (unprivileged) {
            for (const auto& folder : {base(), store}) fs::permissions(folder, fs::perms(0777));
            ASSERT_EQ(::chown(home.c_str(), owner, owner), 0);
            for (const auto& entry : fs::recursive_directory_iterator(home))
                ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0);
        }
        const auto ran = testing::withBindMounts({{outside.path(), bind}}, [&] {
            if (unprivileged && !testing::becomeUnprivileged()) return false;
            const auto result = run({"yarn-cache"});
            return result.cleaned == std::vector<std::string>{"yarn-cache"} &&
                   result.errors == std::vector<std::string>{bind + ": " + std::strerror(EXDEV)};
        });
        if (!ran) GTEST_SKIP() << ran.error();
        EXPECT_EQ(*ran, 0) << unprivileged;
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
        EXPECT_EQ(entriesOf(yarn_), std::vector<std::string>{"bind"}) << unprivileged;
    }
}

TEST_F(CleanupRun, OnlyTheFirstFiveOfSevenFailuresReachTheResult) {
    // Seven idle projects whose dependency folders the unprivileged user may not remove.
    std::vector<std::string> builds;
    for (int index = 1; index <= 7; ++index) {
        const fs::path project = inHome("Developer/p" + std::to_string(index));
        makeFile(project / "package.json");
        makeFile(project / "node_modules" / "x.js");
        testing::setModifiedTree(project, Date::now().adding(-10 * day));
        fs::permissions(project, fs::perms(0555));
        builds.push_back((project / "node_modules").string());
    }
    fs::remove_all(yarn_);
    for (const auto& folder : {base(), store}) fs::permissions(folder, fs::perms(0777));
    const auto denied = [](const std::string& path) { return path + ": Permission denied"; };
    const int status = testing::asUnprivileged([&] {
        const auto result = run({"project-build-folders"});
        return result.cleaned == std::vector<std::string>{"project-build-folders"} &&
               result.errors == std::vector<std::string>{denied(builds[0]), denied(builds[1]), denied(builds[2]),
                                                         denied(builds[3]), denied(builds[4])};
    });
    EXPECT_EQ(status, 0);
    for (const auto& build : builds) EXPECT_TRUE(fs::exists(build + "/x.js")) << build;
    const auto actions = this->actions();
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0].detail, "0.7 GB · delete · 7 path(s) · 7 error(s)");
    for (int index = 1; index <= 7; ++index) fs::permissions(inHome("Developer/p" + std::to_string(index)), fs::perms(0755));
}

TEST(CleanupFreeSpace, IsTheSpaceOfTheRootAvailableToTheOwner) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs("/", &info), 0);
    const auto expected = static_cast<int64_t>(static_cast<uint64_t>(info.f_bavail) * info.f_frsize);
    // Other programs write meanwhile: the figures agree to within a gibibyte.
    EXPECT_LE(std::abs(Cleanup::freeBytes() - expected), 1'073'741'824);
}

// ---- a list already built -----------------------------------------------------------------

Cleanup::Item runItem(const std::string& id, Cleanup::Removal removal, std::vector<std::string> paths) {
    Cleanup::Item item;
    item.id = id;
    item.title = id;
    item.removal = removal;
    item.paths = std::move(paths);
    item.bytes = 30 * 1'048'576;
    return item;
}

TEST_F(CleanupRun, AdminItemsNeedTheCallersPermission) {
    auto admin = runItem("simulator-images-spare", Cleanup::Removal::admin, {inHome("not-an-image")});
    admin.command = "sudo rm -rf '/System/Library/AssetsV2/x'";
    auto plain = admin;
    plain.id = "old-logs";  // removed by path, but an admin removal has nothing to do per path
    plain.command.reset();
    makeFile(inHome("not-an-image"));

    auto result = clean({admin, plain}, {"simulator-images-spare", "old-logs"});
    EXPECT_EQ(result.cleaned, std::vector<std::string>{});
    EXPECT_EQ(result.skipped,
              (std::map<std::string, std::string>{
                  {"simulator-images-spare",
                   "needs the administrator password on the Mac (Clean up window); or in Terminal: sudo rm -rf "
                   "'/System/Library/AssetsV2/x'"},
                  {"old-logs", "needs the administrator password on the Mac (Clean up window); or in Terminal: "}}));
    EXPECT_TRUE(actions().empty());

    result = clean({admin, plain}, {"simulator-images-spare", "old-logs"}, true);
    EXPECT_EQ(result.cleaned, (std::vector<std::string>{"simulator-images-spare", "old-logs"}));
    EXPECT_EQ(result.errors,
              std::vector<std::string>{inHome("not-an-image") + ": refused (not a downloaded simulator image)"});
    EXPECT_TRUE(fs::exists(inHome("not-an-image")));
    EXPECT_EQ(actions().size(), 2U);
}

TEST_F(CleanupRun, PathsOutsideTheHomeAreRefusedAndDeletionsGoWhole) {
    makeFile(base() / "outside.txt");
    makeFile(inHome("Library/Logs/a/old.log"));
    makeFile(inHome("Library/Logs/b/gone-soon/x"));
    const auto item = runItem("old-logs", Cleanup::Removal::remove,
                              {(base() / "outside.txt").string(), inHome("Library/Logs/a/old.log"), inHome("x"),
                               inHome("Library/Logs/b/gone-soon")});
    const auto result = clean({item}, {"old-logs"});
    EXPECT_EQ(result.errors, (std::vector<std::string>{(base() / "outside.txt").string() +
                                                           ": refused (outside home or a link)",
                                                       inHome("x") + ": refused (outside home or a link)"}));
    EXPECT_TRUE(fs::exists(base() / "outside.txt"));
    EXPECT_FALSE(fs::exists(inHome("Library/Logs/a/old.log")));
    EXPECT_FALSE(fs::exists(inHome("Library/Logs/b/gone-soon")));
    EXPECT_TRUE(fs::exists(inHome("Library/Logs/b")));
}

TEST_F(CleanupRun, SystemItemsAreLeftToTheirOwnRemovalAndUnavailableSimulatorsToTheTool) {
    // The run does not delete temporary paths itself: outside the temporary folder they stay.
    makeFile(inHome("Library/keep.txt"));
    const auto temp = runItem("temp-files", Cleanup::Removal::remove, {inHome("Library/keep.txt")});
    const fs::path log = base() / "xcrun.log";
    const auto xcrun = testing::writeTool(tools, "/usr/bin/xcrun", "echo \"$*\" >> " + log.string() + "\nexit 2");
    makeFile(inHome("Library/Developer/CoreSimulator/Devices/D1/device.plist"));
    const auto simulators = runItem("unavailable-simulators", Cleanup::Removal::command,
                                    {inHome("Library/Developer/CoreSimulator/Devices/D1")});

    const auto result = clean({temp, simulators}, {"temp-files", "unavailable-simulators"});
    EXPECT_EQ(result.cleaned, (std::vector<std::string>{"temp-files", "unavailable-simulators"}));
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{inHome("Library/keep.txt") + ": refused (not in the temporary folder)",
                                        xcrun.string() + " simctl delete unavailable failed (2)"}));
    EXPECT_TRUE(fs::exists(inHome("Library/keep.txt")));
    EXPECT_TRUE(fs::exists(inHome("Library/Developer/CoreSimulator/Devices/D1/device.plist")));
    EXPECT_EQ(readFile(log), "simctl delete unavailable\n");
}

}  // namespace
}  // namespace norvo
