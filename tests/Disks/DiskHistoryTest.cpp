#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::TempFolder;

constexpr double day = 86400;
const Date now = Date::since1970(1'750'000'000);

std::string pointText(double daysAgo, const std::string& path, const std::string& free) {
    return R"({"date":")" + now.adding(-daysAgo * day).iso8601() + R"(","free":)" + free + R"(,"path":")" + path +
           R"("})";
}

TEST(DiskHistoryTest, FreeChangeChoosesTheFirstNearestPointOlderThanAnHour) {
    TempFolder store;
    store.write("disk-history/free.json",
                "[" + pointText(8, "/", "100") + "," + pointText(6, "/", "300") + "," + pointText(7, "/Volumes/B", "5") +
                    "," + pointText(0.01, "/", "900") + "]");
    // 8 and 6 days ago are equally near to 7 days ago: the earlier in the file wins.
    const auto change = DiskHistory::freeChange("/", 7, 250, now, store.path());
    ASSERT_TRUE(change);
    EXPECT_EQ(change->bytes, 150);
    EXPECT_EQ(change->since, now.adding(-8 * day));
    // Free space that shrank gives a negative change.
    EXPECT_EQ(DiskHistory::freeChange("/Volumes/B", 7, 2, now, store.path())->bytes, -3);
    EXPECT_FALSE(DiskHistory::freeChange("/Volumes/C", 7, 2, now, store.path()));
}

TEST(DiskHistoryTest, FreeChangeIgnoresPointsYoungerThanAnHour) {
    TempFolder store;
    store.write("disk-history/free.json", "[" + pointText(3599.0 / day, "/", "1") + "," +
                                              pointText(3600.0 / day, "/", "2") + "]");
    EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, now, store.path()));
    store.write("disk-history/free.json", "[" + pointText(3601.0 / day, "/", "2") + "]");
    EXPECT_EQ(DiskHistory::freeChange("/", 7, 10, now, store.path())->bytes, 8);
}

TEST(DiskHistoryTest, AMissingOrDamagedFileHasNoPoints) {
    TempFolder store;
    EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, now, store.path()));
    for (const char* text : {R"({"x":1})", "[{\"date\":1}]", "not json"}) {
        store.write("disk-history/free.json", text);
        EXPECT_TRUE(DiskHistory::loadFree(store.path()).empty()) << text;
        EXPECT_FALSE(DiskHistory::freeChange("/", 7, 10, now, store.path())) << text;
    }
}

TEST(DiskHistoryTest, ADamagedSizeSaturatesTheChange) {
    TempFolder store;
    store.write("disk-history/free.json", "[" + pointText(7, "/", "-9223372036854775808") + "," +
                                              pointText(7, "/big", "9223372036854775807") + "]");
    EXPECT_EQ(DiskHistory::freeChange("/", 7, 10, now, store.path())->bytes, INT64_MAX);
    EXPECT_EQ(DiskHistory::freeChange("/big", 7, -10, now, store.path())->bytes, INT64_MIN);
}

TEST(NumbersTest, SaturatingArithmeticStopsAtTheLimits) {
    struct Row {
        int64_t a, b, sum, difference, product;
    };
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

}  // namespace
}  // namespace norvo
