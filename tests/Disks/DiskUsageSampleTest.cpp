#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Safety = DiskUsage::Safety;

using testing::MiB;
using testing::GiB;
const std::string devHome = "/Users/dev";
const Date sampledAt = Date::since1970(1'765'800'000);

TEST(DiskUsageSample, AdviceFollowsTheRules) {
    const auto report = DiskUsage::sample(devHome, sampledAt);
    struct Item {
        std::string path;
        Safety safety;
        std::string what;
        int64_t bytes;
    };
    using enum Safety;
    const std::vector<Item> expected{
        {devHome + "/Library/Developer/Xcode/DerivedData", safe, "Xcode build data", 9 * GiB},
        {devHome + "/Library/Caches", safe, "Cache", 7 * GiB},
        {devHome + "/Library/Developer/Xcode/iOS DeviceSupport", safe, "iOS device symbols", 6 * GiB},
        {devHome + "/.npm", safe, "npm cache", 2 * GiB},
        {devHome + "/Library/Logs", safe, "Logs", 400 * MiB},
        {devHome + "/Library/Developer/CoreSimulator/Devices", review, "Simulator devices", 22 * GiB},
        {devHome + "/Movies", review, "Your files", 12 * GiB},
        {"/Applications/Xcode.app", review, "App", 12 * GiB},
        {devHome + "/Downloads", review, "Downloads", 9 * GiB},
        {"/Applications/Final Cut Pro.app", review, "App", 6 * GiB},
        {devHome + "/Library/Developer/Xcode/Archives", review, "Xcode archives", 3 * GiB},
        {"/Applications/Logic Pro.app", review, "App", 3 * GiB},
        {"/Applications/Keynote.app", review, "App", 900 * MiB},
        {"/System", keep, "macOS, swap, snapshots, other users and the folders not counted", 135 * GiB},
        {devHome + "/Pictures/Photos Library.photoslibrary", keep, "Photos library", 38 * GiB},
        {devHome + "/Library/Application Support/Google", keep, "App data", 4 * GiB},
        {devHome + "/Library/Application Support/Slack", keep, "App data", 3 * GiB},
    };
    ASSERT_EQ(report.advice.size(), expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& item = report.advice[index];
        EXPECT_EQ(item.path, expected[index].path);
        EXPECT_EQ(item.kind.safety, expected[index].safety);
        EXPECT_EQ(item.kind.what, expected[index].what);
        EXPECT_EQ(item.bytes, expected[index].bytes);
    }
    EXPECT_EQ(report.advice[13].name, "macOS, system and not counted");
    EXPECT_EQ(report.advice[7].name, "Xcode.app");
}

TEST(DiskUsageSample, GrowthFromRecentBytes) {
    const auto report = DiskUsage::sample(devHome, sampledAt);
    const std::vector<DiskUsage::Change> expected{
        {devHome + "/Library/Developer/Xcode/DerivedData", "DerivedData", 4 * GiB},
        {devHome + "/Library/Developer/CoreSimulator/Devices", "Devices", 3 * GiB},
        {devHome + "/Downloads", "Downloads", 2400 * MiB},
        {devHome + "/Library/Caches", "Caches", 1 * GiB},
        {devHome + "/Movies", "Movies", 600 * MiB},
    };
    EXPECT_EQ(report.recent, expected);
    EXPECT_FALSE(report.recentSince);
}

TEST(DiskUsageSample, TheTreeAndTheReportFields) {
    const auto report = DiskUsage::sample(devHome, sampledAt);
    EXPECT_EQ(report.volume, (DiskUsage::Volume{"/", "Macintosh HD", 494 * GiB, 196 * GiB, 12 * GiB, true, true, "APFS"}));
    EXPECT_EQ(report.root.name, "Macintosh HD");
    EXPECT_EQ(report.root.path, "/");
    EXPECT_EQ(report.root.bytes, 298 * GiB);
    EXPECT_EQ(report.root.recentBytes, 11 * GiB);
    EXPECT_FALSE(report.fullDiskAccess);
    EXPECT_EQ(report.date, sampledAt);
    EXPECT_EQ(report.seconds, 34);
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.accessKey, "");

    ASSERT_EQ(report.root.children.size(), 3u);
    const auto& remainder = report.root.children[0];
    EXPECT_EQ(remainder.path, "/System");
    EXPECT_EQ(remainder.name, "macOS, system and not counted");
    EXPECT_EQ(remainder.files, 0);
    EXPECT_FALSE(remainder.isFolder);

    // Largest first; the four folders of equal size (0) keep the table's order.
    const auto* home = DiskUsage::find(devHome, report.root);
    ASSERT_NE(home, nullptr);
    std::vector<std::string> names;
    for (const auto& child : home->children) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Library", "Pictures", "Movies", "Downloads", ".npm", "Documents",
                                               "Desktop"}));
    const auto* support = DiskUsage::find(devHome + "/Library/Application Support/MobileSync", report.root);
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->lock, DiskUsage::Lock::noAccess);
    EXPECT_EQ(support->files, 1);
    EXPECT_TRUE(support->isFolder);

    ASSERT_EQ(report.bigFiles.size(), 2u);
    EXPECT_EQ(report.bigFiles[0].path, devHome + "/Movies/Trip 2026.mov");
    EXPECT_EQ(report.bigFiles[0].modified, sampledAt.adding(-7776000));
    EXPECT_EQ(report.bigFiles[1].bytes, 2 * GiB);
    EXPECT_EQ(report.bigFiles[1].modified, sampledAt.adding(-3456000));

    ASSERT_EQ(report.skipped.size(), 3u);
    EXPECT_EQ(report.skipped[2].path, devHome + "/Library/Containers");
    EXPECT_EQ(report.skipped[2].name, "Containers");
    EXPECT_EQ(report.skipped[2].lock, DiskUsage::Lock::privacy);
    EXPECT_EQ(report.skipped[2].files, 1);
    EXPECT_EQ(report.skipped[2].bytes, 0);

    // The store coder writes it and reads it back whole.
    const auto text = NorvoStore::encoder().encode(report);
    ASSERT_TRUE(text);
    EXPECT_EQ(NorvoStore::decoder().decode<DiskUsage::Report>(*text), report);
}

TEST(DiskUsageSample, TwoCallsAreEqual) {
    EXPECT_EQ(DiskUsage::sample(devHome, sampledAt), DiskUsage::sample(devHome, sampledAt));
    EXPECT_NE(DiskUsage::sample(devHome, sampledAt), DiskUsage::sample("/Users/other", sampledAt));
}

}  // namespace
}  // namespace norvo
