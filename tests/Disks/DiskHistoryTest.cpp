/*
 * Checks the stored history of free space and of folder sizes, and the saturating arithmetic for
 * differences that would overflow. The file cases work in a temporary store, filled either with
 * raw text, which can hold damaged data, or through NorvoStore::writeJSON. They then call
 * DiskHistory with the fixed historyNow, so ages can be set to the second on either side of a
 * limit. Recording is judged by loading the file again, since the order and number of entries kept
 * are part of the rules.
 */
#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <tuple>

namespace norvo {
namespace {

using testing::TempFolder;

constexpr double oneDay = 86400;
const Date historyNow = Date::since1970(1'750'000'000);

// Builds one free-space entry as raw JSON. The free text goes in unquoted, so a case can write a
// number at the limits of int64_t; the path is not escaped and must hold no quotes or backslashes.
std::string pointText(double daysAgo, const std::string& path, const std::string& free) {
    return R"({"date":")" + historyNow.adding(-daysAgo * oneDay).iso8601() + R"(","free":)" + free + R"(,"path":")" + path +
           R"("})";
}

TEST(DiskHistoryTest, FreeChangeChoosesTheFirstNearestPointOlderThanAnHour) {
    TempFolder store;
    // The entry for "/" of 0.01 days is 864 seconds old and so too young to count, and the one for
    // "/Volumes/B" belongs to another path.
    store.write("disk-history/free.json",
                "[" + pointText(8, "/", "100") + "," + pointText(6, "/", "300") + "," + pointText(7, "/Volumes/B", "5") +
                    "," + pointText(0.01, "/", "900") + "]");
    // 8 and 6 days ago are equally near to 7 days ago: the earlier in the file wins.
    const auto change = DiskHistory::freeChange("/", 7, 250, historyNow, store.path());
    ASSERT_TRUE(change);
    // Measured from the point of 8 days ago: 250 - 100 = 150. The point of 6 days ago would have
    // given -50.
    EXPECT_EQ(change->bytes, 150);
    EXPECT_EQ(change->since, historyNow.adding(-8 * oneDay));
    // Free space that shrank gives a negative change.
    EXPECT_EQ(DiskHistory::freeChange("/Volumes/B", 7, 2, historyNow, store.path())->bytes, -3);
    // A path without points has no change at all, which differs from a change of zero.
    EXPECT_FALSE(DiskHistory::freeChange("/Volumes/C", 7, 2, historyNow, store.path()));
}

TEST(DiskHistoryTest, FreeChangeIgnoresPointsYoungerThanAnHour) {
    TempFolder store;
    // Both points are refused: the one of exactly 3600 seconds shows that the limit itself is
    // still too young.
    store.write("disk-history/free.json", "[" + pointText(3599.0 / oneDay, "/", "1") + "," +
                                              pointText(3600.0 / oneDay, "/", "2") + "]");
    EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, historyNow, store.path()));
    store.write("disk-history/free.json", "[" + pointText(3601.0 / oneDay, "/", "2") + "]");
    // One second older is enough: 10 - 2 = 8. The point is far from 7 days old, but the nearest
    // one is used however far off it is.
    EXPECT_EQ(DiskHistory::freeChange("/", 7, 10, historyNow, store.path())->bytes, 8);
}

TEST(DiskHistoryTest, AMissingOrDamagedFileHasNoPoints) {
    TempFolder store;
    EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, historyNow, store.path()));
    // An object instead of a list, an entry with a numeric date and missing fields, and text that
    // is not JSON.
    for (const char* text : {R"({"x":1})", "[{\"date\":1}]", "not json"}) {
        store.write("disk-history/free.json", text);
        EXPECT_TRUE(DiskHistory::loadFree(store.path()).empty()) << text;
        EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, historyNow, store.path())) << text;
    }
}

TEST(DiskHistoryTest, ADamagedSizeSaturatesTheChange) {
    TempFolder store;
    store.write("disk-history/free.json", "[" + pointText(7, "/", "-9223372036854775808") + "," +
                                              pointText(7, "/big", "9223372036854775807") + "]");
    // 10 - INT64_MIN lies above the range, and below -10 - INT64_MAX lies under it, so each result
    // stops at the limit on its own side.
    EXPECT_EQ(DiskHistory::freeChange("/", 7, 10, historyNow, store.path())->bytes, INT64_MAX);
    EXPECT_EQ(DiskHistory::freeChange("/big", 7, -10, historyNow, store.path())->bytes, INT64_MIN);
}

TEST(NumbersTest, SaturatingArithmeticStopsAtTheLimits) {
    struct Row {
        int64_t a, b, sum, difference, product;
    };
    // INT64_MIN times -1 is the case where the exact result is one more than INT64_MAX. In the
    // fifth row, 0 - INT64_MIN saturates for the same reason, while the product stays 0.
    for (const Row& row : std::initializer_list<Row>{
             {2, 3, 5, -1, 6},
             {INT64_MAX, 1, INT64_MAX, INT64_MAX - 1, INT64_MAX},
             {INT64_MIN, -1, INT64_MIN, INT64_MIN + 1, INT64_MAX},
             {INT64_MIN, 1, INT64_MIN + 1, INT64_MIN, INT64_MIN},
             {0, INT64_MIN, INT64_MIN, INT64_MAX, 0},
             {INT64_MAX / 2 + 1, 10, INT64_MAX / 2 + 11, INT64_MAX / 2 - 9, INT64_MAX},
             {-(INT64_MAX / 2 + 1), 10, -(INT64_MAX / 2 + 1) + 10, -(INT64_MAX / 2 + 11), INT64_MIN},
         }) {
        EXPECT_EQ(saturatingAdd(row.a, row.b), row.sum) << row.a << " " << row.b;
        EXPECT_EQ(saturatingSubtract(row.a, row.b), row.difference) << row.a << " " << row.b;
        EXPECT_EQ(saturatingMultiply(row.a, row.b), row.product) << row.a << " " << row.b;
    }
}

// Builds the expected list from rows of age in seconds, path and free bytes; the row order counts,
// because the lists are compared element by element.
std::vector<DiskHistory::FreePoint> points(const std::vector<std::tuple<double, std::string, int64_t>>& rows) {
    std::vector<DiskHistory::FreePoint> list;
    for (const auto& [secondsAgo, path, free] : rows) list.push_back({historyNow.adding(-secondsAgo), path, free});
    return list;
}

TEST(DiskHistoryTest, RecordFreeKeepsOnePointPerPathAndHour) {
    TempFolder store;
    // "/" appears twice in one call: the first value, 100, is kept and the 200 is dropped, so the
    // hour rule also holds within a call.
    DiskHistory::recordFree({{"/", 100}, {"/", 200}, {"/Volumes/B", 5}}, historyNow.adding(-3600), store.path());
    // "/" is 3599 seconds after its last point, so 300 is dropped, while "/Volumes/C" is new and
    // is recorded.
    DiskHistory::recordFree({{"/", 300}, {"/Volumes/C", 7}}, historyNow.adding(-1), store.path());
    DiskHistory::recordFree({{"/", 400}, {"/Volumes/B", 6}, {"/Volumes/C", 8}}, historyNow, store.path());
    // "/" was last recorded exactly an hour ago, "/Volumes/B" too; "/Volumes/C" a second ago.
    EXPECT_EQ(DiskHistory::loadFree(store.path()),
              points({{3600, "/", 100}, {3600, "/Volumes/B", 5}, {1, "/Volumes/C", 7}, {0, "/", 400},
                      {0, "/Volumes/B", 6}}));
}

TEST(DiskHistoryTest, RecordFreeDropsPointsOfThirtyDaysAndRewritesTheFile) {
    TempFolder store;
    // 2592000 seconds are 30 days; the two points one second younger must stay.
    ASSERT_TRUE(NorvoStore::writeJSON(points({{2592000, "/", 1}, {2591999, "/", 2}, {2591999, "/x", 3}}),
                                      DiskHistory::freeFile(store.path())));
    // Nothing to add, and the file is rewritten without the point of exactly 30 days.
    DiskHistory::recordFree({}, historyNow, store.path());
    EXPECT_EQ(DiskHistory::loadFree(store.path()), points({{2591999, "/", 2}, {2591999, "/x", 3}}));

    // A damaged file is replaced whole at the next write.
    store.write("disk-history/free.json", R"({"x":1})");
    DiskHistory::recordFree({}, historyNow, store.path());
    // Even with nothing to record the damaged text is gone, leaving a valid empty list.
    EXPECT_EQ(readFile(DiskHistory::freeFile(store.path())), std::optional<std::string>("[]"));
    DiskHistory::recordFree({{"/", 9}}, historyNow, store.path());
    EXPECT_EQ(DiskHistory::loadFree(store.path()), points({{0, "/", 9}}));
}

TEST(DiskHistoryTest, SnapshotFileNames) {
    // The root volume has a fixed name. For other volumes each slash becomes an underscore, a
    // trailing one included, and the dots stay; without slashes the name remains a single
    // component inside the history folder.
    EXPECT_EQ(DiskHistory::snapshotFileName("/"), "startup.json");
    EXPECT_EQ(DiskHistory::snapshotFileName("/Volumes/Backup"), "_Volumes_Backup.json");
    EXPECT_EQ(DiskHistory::snapshotFileName("/Volumes/My Disk/"), "_Volumes_My Disk_.json");
    EXPECT_EQ(DiskHistory::snapshotFileName("/Volumes/../etc"), "_Volumes_.._etc.json");
    TempFolder store;
    EXPECT_EQ(DiskHistory::snapshotFile("/Volumes/Backup", store.path()),
              store.path() / "disk-history" / "_Volumes_Backup.json");
}

// The bytes are taken as given and not summed from the children, so a case can choose sizes that
// do not add up.
DiskUsage::Node folderNode(std::string path, int64_t bytes, std::vector<DiskUsage::Node> children = {}) {
    DiskUsage::Node node;
    node.name = lastComponent(path);
    node.path = std::move(path);
    node.bytes = bytes;
    node.children = std::move(children);
    return node;
}

using testing::MiB;

// A scan with one child of 60 MiB and one a single byte short of 50 MiB; the stored sizes expected
// below hold the first and leave out the second.
DiskUsage::Report scanned(std::string volume, std::string accessKey, int64_t bytes = 100 * MiB) {
    DiskUsage::Report report;
    report.volume.path = volume;
    report.accessKey = std::move(accessKey);
    // For "/" the prefix is empty, so that the children are "/big" and not "//big".
    const std::string prefix = volume == "/" ? "" : volume;
    report.root = folderNode(volume, bytes, {folderNode(prefix + "/big", 60 * MiB), folderNode(prefix + "/small", 50 * MiB - 1)});
    return report;
}

// The only size is that of "/", whichever volume's file the snapshot is written to; the size
// serves to tell snapshots apart.
DiskHistory::Snapshot snapshot(double secondsAgo, std::string accessKey, int64_t size = 1) {
    return {historyNow.adding(-secondsAgo), std::move(accessKey), {{"/", size}}};
}

// Puts the process's time zone back once the variable is restored.
struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
};

TEST(DiskHistoryTest, StoreSnapshotKeepsOnePerLocalDayAndRights) {
    // Must be declared before the ScopedEnv objects: locals are destroyed in reverse order, and
    // tzset has to run after TZ has its old value back.
    const ZoneReset reset;
    testing::ScopedEnv zone("TZ", "UTC0");
    TempFolder store;
    // 2025-06-15T15:06:40Z and nine hours earlier are one day in UTC.
    DiskHistory::storeSnapshot(scanned("/", "-"), historyNow.adding(-9 * 3600), store.path());
    // The same moment with another access key is kept beside the first, since the two scans may
    // have seen different folders.
    DiskHistory::storeSnapshot(scanned("/", "fda"), historyNow.adding(-9 * 3600), store.path());
    // Replaces the earlier "-" snapshot of the day. The new one goes to the end, which is why
    // "fda" comes first in the loaded list.
    DiskHistory::storeSnapshot(scanned("/", "-", 200 * MiB), historyNow, store.path());
    const auto snapshots = DiskHistory::loadSnapshot("/", store.path());
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0].accessKey, "fda");
    EXPECT_EQ(snapshots[1], (DiskHistory::Snapshot{historyNow, "-", {{"/", 200 * MiB}, {"/big", 60 * MiB}}}));
    EXPECT_TRUE(std::filesystem::exists(store.path() / "disk-history" / "startup.json"));

    // Eight hours behind UTC, the earlier scan lies on the day before: both stay.
    testing::ScopedEnv west("TZ", "XST8");
    TempFolder other;
    // In this zone now is 07:06 on the 15th, and nine hours earlier is 22:06 on the 14th.
    DiskHistory::storeSnapshot(scanned("/Volumes/B", "-"), historyNow.adding(-9 * 3600), other.path());
    DiskHistory::storeSnapshot(scanned("/Volumes/B", "-"), historyNow, other.path());
    EXPECT_EQ(DiskHistory::loadSnapshot("/Volumes/B", other.path()).size(), 2u);
    EXPECT_EQ(DiskHistory::loadSnapshot("/Volumes/B", other.path())[0].sizes,
              (std::map<std::string, int64_t>{{"/Volumes/B", 100 * MiB}, {"/Volumes/B/big", 60 * MiB}}));
}

TEST(DiskHistoryTest, StoreSnapshotDropsOldOnesAndKeepsForty) {
    TempFolder store;
    const auto file = DiskHistory::snapshotFile("/", store.path());
    // 2678400 seconds are 31 days: that snapshot is dropped, and the one a second younger is kept.
    ASSERT_TRUE(NorvoStore::writeJSON(std::vector{snapshot(2678400, "a"), snapshot(2678399, "b")}, file));
    DiskHistory::storeSnapshot(scanned("/", "c"), historyNow, store.path());
    auto kept = DiskHistory::loadSnapshot("/", store.path());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], snapshot(2678399, "b"));

    std::vector<DiskHistory::Snapshot> forty;
    // The oldest is 40 times 18 hours, or 30 days, so none is dropped for its age and only the
    // count limit is tested.
    for (int index = 40; index >= 1; --index) forty.push_back(snapshot(index * 64800.0, "k"));  // 18 hours apart
    ASSERT_TRUE(NorvoStore::writeJSON(forty, file));
    // The key "n" differs from "k", so no snapshot of the same day is replaced. The list would
    // grow to 41, and the oldest, forty[0], has to go.
    DiskHistory::storeSnapshot(scanned("/", "n"), historyNow, store.path());
    kept = DiskHistory::loadSnapshot("/", store.path());
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept[0], forty[1]);
    EXPECT_EQ(kept[38], forty[39]);
    EXPECT_EQ(kept[39].date, historyNow);
}

TEST(DiskHistoryTest, BaselineIsTheSnapshotNearestAWeekAgo) {
    TempFolder store;
    const auto file = DiskHistory::snapshotFile("/Volumes/B", store.path());
    const auto baseline = [&](const std::string& key) { return DiskHistory::baseline("/Volumes/B", key, historyNow, store.path()); };

    // 19 hours is too young for a baseline; the 72000 seconds below are exactly 20 hours and are
    // accepted.
    ASSERT_TRUE(NorvoStore::writeJSON(std::vector{snapshot(19 * 3600, "-")}, file));
    EXPECT_FALSE(baseline("-"));
    ASSERT_TRUE(NorvoStore::writeJSON(std::vector{snapshot(72000, "-")}, file));
    EXPECT_EQ(baseline("-"), snapshot(72000, "-"));
    // Sizes are compared only between scans with the same access key.
    EXPECT_FALSE(baseline("fda"));

    // For "-" the distances from 7 days are 2, 1 and 5 days, so the snapshot of 6 days ago wins.
    // The one of exactly 7 days has the other key.
    ASSERT_TRUE(NorvoStore::writeJSON(std::vector{snapshot(9 * 86400, "-"), snapshot(6 * 86400, "-", 6),
                                                  snapshot(7 * 86400, "fda"), snapshot(2 * 86400, "-")},
                                      file));
    EXPECT_EQ(baseline("-"), snapshot(6 * 86400, "-", 6));
    EXPECT_EQ(baseline("fda"), snapshot(7 * 86400, "fda"));

    // Equally near: the first in the file.
    ASSERT_TRUE(NorvoStore::writeJSON(std::vector{snapshot(8 * 86400, "-", 8), snapshot(6 * 86400, "-", 6)}, file));
    EXPECT_EQ(baseline("-"), snapshot(8 * 86400, "-", 8));
}

TEST(DiskHistoryTest, ADamagedSnapshotFileReadsAsEmptyAndIsReplaced) {
    TempFolder store;
    // An object instead of a list, a fractional size, a missing accessKey, an entry that is not an
    // object, and no text.
    for (const char* text : {R"({"x":1})", R"([{"date":"2025-06-15T15:06:40Z","accessKey":"-","sizes":{"/":1.5}}])",
                             R"([{"date":"2025-06-15T15:06:40Z","sizes":{}}])", "[1]", ""}) {
        store.write("disk-history/startup.json", text);
        EXPECT_TRUE(DiskHistory::loadSnapshot("/", store.path()).empty()) << text;
        // Asked 30 days later, so that the dated entries would be old enough for a baseline if
        // they were loaded; only the damage can explain the empty answer.
        EXPECT_FALSE(DiskHistory::baseline("/", "-", historyNow.adding(30 * 86400), store.path())) << text;
    }
    // Storing over the unreadable file starts a new list with this one snapshot.
    DiskHistory::storeSnapshot(scanned("/", "-"), historyNow, store.path());
    EXPECT_EQ(DiskHistory::loadSnapshot("/", store.path()).size(), 1u);
}

TEST(DiskHistoryTest, GrowthAgainstDamagedSizesSaturates) {
    TempFolder store;
    ASSERT_TRUE(NorvoStore::writeJSON(
        std::vector{DiskHistory::Snapshot{historyNow.adding(-7 * 86400), "-",
                                          {{"/Users/a", INT64_MIN}, {"/Users/a/Movies", INT64_MIN},
                                           {"/Users/a/Music", INT64_MAX}}}},
        DiskHistory::snapshotFile("/", store.path())));
    const auto old = DiskHistory::baseline("/", "-", historyNow, store.path());
    ASSERT_TRUE(old);
    const auto root = folderNode("/", 0, {folderNode("/Users/a", 3 * 1024 * MiB,
                                             {folderNode("/Users/a/Movies", 2 * 1024 * MiB), folderNode("/Users/a/Music", 1024 * MiB)})});
    // The old sizes are passed by pointer, so the baseline has to outlive the call.
    const auto changes = DiskUsage::changes(root, &old->sizes, 500 * MiB, 12, "/Users/a");
    // Growth of Movies from INT64_MIN saturates at INT64_MAX. Music went from INT64_MAX to 1 GiB
    // and so shrank, and "/Users/a" is not listed although its own growth would saturate too.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, "/Users/a/Movies");
    EXPECT_EQ(changes[0].bytes, INT64_MAX);
}

}  // namespace
}  // namespace norvo
