/*
 * Checks the JSON form and the arithmetic of the power records: how a PowerBucket is written and
 * read, how one is merged into another, and when an average, an outage's duration or a sample
 * counts as absent. What was not measured stays empty and is not turned into zero, both in JSON
 * and in a merge. The merge cases compare whole buckets, so a field that add() should leave alone
 * is checked as well.
 */
#include "NorvoCore/Power/PowerBucket.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/Power/PowerFixtures.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::at;
using testing::chargerW;
using testing::covering;

using Meter = PowerBucket::Meter;

TEST(PowerBucket, JSONLeavesOutWhatWasNotSeen) {
    PowerBucket bucket = covering(at("2024-05-10T12:00:00Z"), 300, 10);
    // The values are watt-hours, seconds and peak watts, in this order, as the JSON below shows.
    bucket.mac = Meter{0.2, 10, 72};
    const auto text = NorvoStore::encoder().encode(bucket);
    // The keys come out in alphabetical order, which lets the exact text be compared. Empty fields
    // are left out, not written as null.
    EXPECT_EQ(text, R"({"covered":10,"length":300,"mac":{"maxW":72,"seconds":10,"wh":0.2},"start":"2024-05-10T12:00:00Z"})");
    EXPECT_EQ(NorvoStore::decoder().decode<PowerBucket>(*text), bucket);

    EXPECT_FALSE(NorvoStore::decoder().decode<PowerBucket>(R"({"covered":10,"start":"2024-05-10T12:00:00Z"})"));
    // The length must be a whole number; 300.5 is refused and not rounded.
    EXPECT_FALSE(NorvoStore::decoder().decode<PowerBucket>(R"({"covered":1,"length":300.5,"start":"2024-05-10T12:00:00Z"})"));
    // Whole numbers read as doubles, and every optional may be missing.
    const auto full = NorvoStore::decoder().decode<PowerBucket>(
        R"({"covered":300,"length":3600,"ups":{"maxW":90,"seconds":300,"wh":5},"onBattery":12,)"
        R"("upsEstimated":true,"start":"2024-05-10T12:00:00Z"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->ups, (Meter{5, 300, 90}));
    EXPECT_EQ(full->onBattery, 12);
    EXPECT_EQ(full->upsEstimated, true);
    EXPECT_FALSE(full->mac || full->charger);

    EXPECT_EQ(fromRawValue<PowerMeasure>("charger"), PowerMeasure::charger);
    EXPECT_FALSE(fromRawValue<PowerMeasure>("battery"));
}

TEST(PowerBucket, AverageWatts) {
    // No time measured means nothing to divide by, so there is no average, whatever the energy.
    EXPECT_EQ((Meter{5, 0, 0}).averageW(), std::nullopt);
    // 5 Wh in 300 s is 5 * 3600 / 300 = 60 W; the peak of 70 plays no part.
    EXPECT_EQ((Meter{5, 300, 70}).averageW(), 60);
}

TEST(PowerBucket, AddMergesEverySource) {
    const Date start = at("2024-05-10T10:00:00Z");
    struct Case {
        const char* name;
        PowerBucket into;
        PowerBucket other;
        PowerBucket expected;
    };
    // Merged into a bucket without this meter, the peak of -12 W becomes 0, while the energy keeps
    // its sign and stays -0.1.
    PowerBucket negativeUPS = covering(start, 300, 30);
    negativeUPS.ups = Meter{-0.1, 30, -12};
    PowerBucket negativeMerged = covering(start, 3600, 30);
    negativeMerged.ups = Meter{-0.1, 30, 0};

    PowerBucket macOnly = covering(start, 3600, 100);
    macOnly.mac = Meter{1, 100, 40};
    // Starts 300 s later and is shorter than the bucket it goes into; the result keeps the start
    // and length of the latter.
    PowerBucket both = covering(start.adding(300), 300, 50);
    both.mac = Meter{0.5, 50, 45};
    both.charger = Meter{0.25, 50, 20};
    // 100 + 50 s covered, 1 + 0.5 Wh, and the larger of the peaks 40 and 45. The charger is taken
    // over whole, since the first bucket has none.
    PowerBucket summed = covering(start, 3600, 150);
    summed.mac = Meter{1.5, 150, 45};
    summed.charger = Meter{0.25, 50, 20};

    // Each side covers 5 s, so a merged bucket covers 10.
    auto battery = [&](std::optional<double> seconds, std::optional<bool> estimated, int64_t length = 300,
                       double covered = 5) {
        PowerBucket bucket = covering(start, length, covered);
        bucket.onBattery = seconds;
        bucket.upsEstimated = estimated;
        return bucket;
    };
    // An estimate is sticky: true from either side makes the result true. A false coming in
    // changes nothing, so absent stays absent and does not become false.
    const Case cases[] = {
        {"a meter into none keeps maxW at least 0", PowerBucket(start, 3600), negativeUPS, negativeMerged},
        {"meters sum, the peak is the larger", macOnly, both, summed},
        {"onBattery into absent", battery(std::nullopt, std::nullopt, 3600), battery(30, std::nullopt),
         battery(30, std::nullopt, 3600, 10)},
        {"onBattery sums", battery(10, std::nullopt, 3600), battery(30, std::nullopt), battery(40, std::nullopt, 3600, 10)},
        {"estimated true spreads", battery(std::nullopt, std::nullopt, 3600), battery(std::nullopt, true),
         battery(std::nullopt, true, 3600, 10)},
        {"false leaves true", battery(std::nullopt, true, 3600), battery(std::nullopt, false),
         battery(std::nullopt, true, 3600, 10)},
        {"false leaves absent", battery(std::nullopt, std::nullopt, 3600), battery(std::nullopt, false),
         battery(std::nullopt, std::nullopt, 3600, 10)},
        {"absent leaves true", battery(std::nullopt, true, 3600), battery(std::nullopt, std::nullopt),
         battery(std::nullopt, true, 3600, 10)},
    };
    for (const auto& c : cases) {
        // add() changes its bucket in place, and the table is const, so a copy is merged.
        PowerBucket merged = c.into;
        merged.add(c.other);
        EXPECT_EQ(merged, c.expected) << c.name;
    }
}

TEST(PowerOutage, OpenOutageHasNoDuration) {
    const auto open = NorvoStore::decoder().decode<PowerOutage>(
        R"({"start":"2024-05-10T10:00:00Z","ups":"Eaton 5E","startPercent":90,"lowest":80,"lastSeen":"2024-05-10T10:05:00Z"})");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->end || open->endPercent || open->offFrom);
    EXPECT_EQ(open->duration(), std::nullopt);
    PowerOutage ended = *open;
    ended.end = at("2024-05-10T10:10:00Z");
    // From 10:00 to 10:10 is 600 s, counted from start to end; lastSeen at 10:05 does not enter
    // into it.
    EXPECT_EQ(ended.duration(), 600);
    EXPECT_FALSE(NorvoStore::decoder().decode<PowerOutage>(R"({"start":"2024-05-10T10:00:00Z","ups":"x"})"));
}

TEST(PowerSample, EmptyMeansNoWatts) {
    // A flag is no reading: the last argument is true and the sample is still empty.
    EXPECT_TRUE((PowerSample(std::nullopt, false, std::nullopt, std::nullopt, true)).isEmpty());
    // A measured 0 W is a reading, unlike an absent one.
    EXPECT_FALSE((chargerW(0.0)).isEmpty());
}

}  // namespace
}  // namespace norvo
