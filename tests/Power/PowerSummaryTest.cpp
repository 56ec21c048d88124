/*
 * Checks how PowerSummary condenses power buckets and outages into totals, bars and estimates for
 * a period. PowerSummary::make gets the data directly, along with the period, the current time,
 * the bar length and a calendar. PowerSummary::read loads the data from a folder, and bounds the
 * period and picks the bar length itself. The time zone is passed in by name, so the results don't
 * depend on the machine's setting. Expected values are mostly worked out by hand from a few small
 * buckets.
 */
#include "NorvoCore/Power/LocalCalendar.hpp"
#include "NorvoCore/Power/PowerHistory.hpp"
#include "NorvoCore/Power/PowerSummary.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/Power/PowerFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

using testing::at;

using Meter = PowerBucket::Meter;
using Total = PowerSummary::Total;
using Bar = PowerSummary::Bar;
using testing::TempFolder;

// A bucket of 300 s. covered is the part of it that was recorded at all, and each meter has its
// own seconds, which can be fewer. A Meter lists watt-hours, seconds and highest watts.
PowerBucket covering(Date start, double covered, std::optional<Meter> mac, std::optional<Meter> charger = std::nullopt,
                     std::optional<Meter> ups = std::nullopt) {
    PowerBucket bucket(start, 300);
    bucket.covered = covered;
    bucket.mac = mac;
    bucket.charger = charger;
    bucket.ups = ups;
    return bucket;
}

// wh is keyed by measure, so a measure without data in the bar has no entry instead of a zero.
Bar bar(Date start, double length, std::map<PowerMeasure, double> wh, double coverage) {
    return Bar{.start = start, .length = length, .wh = std::move(wh), .coverage = coverage};
}

// Without an end the outage stays open in the data, whatever the function's name says, and
// lastSeen tells how long it was followed.
PowerOutage closedOutage(Date start, Date lastSeen, std::optional<Date> end = std::nullopt) {
    return PowerOutage{.start = start,
                       .end = end,
                       .ups = "Eaton 5E",
                       .startPercent = 100,
                       .lowest = 60,
                       .endPercent = end ? std::optional<int64_t>(90) : std::nullopt,
                       .lastSeen = lastSeen,
                       .offFrom = std::nullopt};
}

// A morning in which the charger was measured for part of the time and the machine's
// draw throughout; one bucket lies before the period.
std::vector<PowerBucket> morning() {
    return {
        covering(at("2024-05-10T09:55:00Z"), 300, Meter{1, 300, 15}),
        covering(at("2024-05-10T10:00:00Z"), 300, Meter{2, 300, 30}, Meter{3, 300, 40}),
        covering(at("2024-05-10T10:05:00Z"), 300, Meter{2, 300, 25}, Meter{1, 150, 50}),
        covering(at("2024-05-10T10:20:00Z"), 200, Meter{1, 200, 20}),
        covering(at("2024-05-10T10:45:00Z"), 300, Meter{2, 300, 28}, Meter{2, 300, 30}),
    };
}

// The period is 10:00 to 11:00, it is now 12:00, and a bar is 20 minutes long.
TEST(PowerSummary, MakeWorkedOutByHand) {
    const LocalCalendar utc("UTC");
    const Date ten = at("2024-05-10T10:00:00Z");
    const auto summary = PowerSummary::make(morning(), {}, ten, ten.adding(3600), ten.adding(7200), 1200, utc);

    ASSERT_EQ(summary.totals.size(), 2u);
    const Total macTotal = summary.totals[0], chargerTotal = summary.totals[1];
    EXPECT_EQ(macTotal.measure, PowerMeasure::mac);
    // make adds up all the buckets it is given, including the one at 09:55: 1 + 2 + 2 + 1 + 2 = 8
    // Wh. Leaving out buckets before the period is up to its caller.
    EXPECT_DOUBLE_EQ(macTotal.kwh, 0.008);
    EXPECT_EQ(macTotal.seconds, 1400);
    EXPECT_DOUBLE_EQ(*macTotal.averageW, 8.0 * 3600 / 1400);
    EXPECT_EQ(macTotal.maxW, 30);
    EXPECT_FALSE(macTotal.estimated);
    EXPECT_EQ(chargerTotal.measure, PowerMeasure::charger);
    EXPECT_DOUBLE_EQ(chargerTotal.kwh, 0.006);
    EXPECT_EQ(chargerTotal.seconds, 750);
    // 6 Wh in 750 s: 6 × 3600 / 750 = 28.8 W. The average is taken over the measured seconds, not
    // over the period.
    EXPECT_DOUBLE_EQ(*chargerTotal.averageW, 28.8);
    EXPECT_EQ(chargerTotal.maxW, 50);
    EXPECT_EQ(summary.covered, 1400);
    // The period is over, so all of it has elapsed, however much later it is now.
    EXPECT_EQ(summary.elapsed, 3600);
    EXPECT_DOUBLE_EQ(summary.coverage(), 1400.0 / 3600);

    // Bars count the charger's seconds; the bucket before 10:00 is in no bar.
    using enum PowerMeasure;
    // In the first bar the charger has 300 + 150 of 1200 s. The second has watt-hours for mac but
    // none for the charger, so its coverage is 0. In the third, 300 of 1200 s give a quarter.
    EXPECT_EQ(summary.bars, (std::vector<Bar>{bar(ten, 1200, {{mac, 4}, {charger, 4}}, 450.0 / 1200),
                                              bar(ten.adding(1200), 1200, {{mac, 1}}, 0),
                                              bar(ten.adding(2400), 1200, {{mac, 2}, {charger, 2}}, 0.25)}));

    // The charger comes before mac even though it has fewer seconds; mainFirst puts this total at
    // the front.
    EXPECT_EQ(summary.main(), chargerTotal);
    EXPECT_EQ(summary.mainFirst(), (std::vector<Total>{chargerTotal, macTotal}));
    // A quarter of the hour is 900 s: the charger's 750 are too few, the machine's 1400 enough.
    EXPECT_EQ(summary.estimateKWh(chargerTotal), std::nullopt);
    // The average is carried over the whole hour: about 20.57 W for 3600 s gives about 0.0206 kWh.
    EXPECT_DOUBLE_EQ(*summary.estimateKWh(macTotal), 3600 * *macTotal.averageW / 3'600'000);
}

TEST(PowerSummary, BarsAndTimeInTheFuture) {
    const LocalCalendar utc("UTC");
    const Date ten = at("2024-05-10T10:00:00Z");
    // The period is 50 minutes long and it is now 10:30, so the third bar has 10 minutes, none of
    // which have passed.
    const auto summary = PowerSummary::make(morning(), {}, ten, ten.adding(3000), ten.adding(1800), 1200, utc);
    ASSERT_EQ(summary.bars.size(), 3u);
    EXPECT_EQ(summary.bars[1].coverage, 0);  // 10:20 to 10:30 passed, nothing measured by the charger
    EXPECT_EQ(summary.bars[2].length, 600);  // cut at the period's end
    EXPECT_EQ(summary.bars[2].coverage, 0);  // wholly in the future
    // Elapsed time runs to the present, not to the end of the period.
    EXPECT_EQ(summary.elapsed, 1800);

    // The same bucket counts the UPS's seconds when there is one, else the buckets' time.
    const auto ups = PowerSummary::make(
        {covering(ten, 300, Meter{1, 300, 10}, std::nullopt, Meter{1, 60, 12}), covering(ten.adding(300), 300, Meter{1, 300, 10})},
        {}, ten, ten.adding(600), ten.adding(600), 600, utc);
    // The UPS has 60 of 600 s. The mac meter covers all 600, but does not count for coverage when
    // there is a UPS.
    EXPECT_DOUBLE_EQ(ups.bars[0].coverage, 0.1);
    EXPECT_EQ(ups.main()->measure, PowerMeasure::ups);
    const auto bare = PowerSummary::make({covering(ten, 150, std::nullopt)}, {}, ten, ten.adding(600), ten.adding(600),
                                         600, utc);
    // No meter has data, so the 150 covered seconds of the bucket count, out of 600.
    EXPECT_DOUBLE_EQ(bare.bars[0].coverage, 0.25);
    EXPECT_TRUE(bare.totals.empty());
    EXPECT_EQ(bare.main(), std::nullopt);
    EXPECT_TRUE(bare.mainFirst().empty());
}

TEST(PowerSummary, EstimatedUPSAndEstimates) {
    const LocalCalendar utc("UTC");
    const Date start = at("2024-05-06T00:00:00Z");
    PowerBucket estimated = covering(start, 300, std::nullopt, std::nullopt, Meter{10, 300, 120});
    // One estimated bucket is enough to mark the whole total as estimated, even next to a measured
    // one.
    estimated.upsEstimated = true;
    PowerBucket measured = covering(start.adding(300), 300, std::nullopt, std::nullopt, Meter{10, 300, 130});
    measured.upsEstimated = false;
    const auto week = PowerSummary::make({estimated, measured}, {}, start, start.adding(7 * 86400.0),
                                         start.adding(7 * 86400.0), 86400, utc);
    ASSERT_EQ(week.totals.size(), 1u);
    EXPECT_TRUE(week.totals[0].estimated);
    EXPECT_EQ(week.totals[0].maxW, 130);

    // A week needs six hours of data, twelve hours need three.
    auto total = [](double seconds) {
        // An average of 100 W makes the estimates easy to check by hand.
        return Total{.measure = PowerMeasure::ups, .kwh = 0, .seconds = seconds, .averageW = 100, .maxW = 100,
                     .estimated = false};
    };
    EXPECT_EQ(week.estimateKWh(total(21599)), std::nullopt);
    // 100 W for 168 hours is 16.8 kWh. A quarter of a week would be 42 hours, so the data needed
    // is capped at six.
    EXPECT_DOUBLE_EQ(*week.estimateKWh(total(21600)), 16.8);
    const auto halfDay = PowerSummary::make({}, {}, start, start.adding(43200), start.adding(43200), 3600, utc);
    // Here the quarter applies: 10800 of 43200 s. One second less gives no estimate.
    EXPECT_EQ(halfDay.estimateKWh(total(10799)), std::nullopt);
    EXPECT_DOUBLE_EQ(*halfDay.estimateKWh(total(10800)), 1.2);
    Total noAverage = total(43200);
    // Enough seconds do not help when there is no average to carry over the period.
    noAverage.averageW.reset();
    EXPECT_EQ(halfDay.estimateKWh(noAverage), std::nullopt);
    // The current time is the start of the period. Nothing has elapsed, so there is no estimate
    // even from a total with plenty of seconds.
    const auto notYet = PowerSummary::make({}, {}, start, start.adding(43200), start, 3600, utc);
    EXPECT_EQ(notYet.estimateKWh(total(43200)), std::nullopt);
}

TEST(PowerSummary, StepsThatAreNoLengthGiveNoBars) {
    const LocalCalendar utc("UTC");
    const Date ten = at("2024-05-10T10:00:00Z");
    // Zero, negative, NaN and infinite steps must give no bars. The two extreme but finite ones
    // must end quickly, without an endless loop.
    for (const double step : {0.0, -300.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e-300}) {
        const auto summary = PowerSummary::make(morning(), {}, ten, ten.adding(3600), ten.adding(7200), step, utc);
        if (step == 1e300) {
            EXPECT_EQ(summary.bars.size(), 1u);  // one bar of the whole period, found quickly
        } else if (step == 1e-300) {
            EXPECT_EQ(summary.bars.size(), 1u);  // too small to move the date: the loop stops
        } else {
            EXPECT_TRUE(summary.bars.empty()) << step;
        }
        // Totals and times do not depend on the step, so a useless one costs just the bars.
        EXPECT_EQ(summary.totals.size(), 2u) << step;
        EXPECT_EQ(summary.covered, 1400) << step;
        EXPECT_EQ(summary.elapsed, 3600) << step;
    }
    // A period that starts at or after its end has no bars either.
    const auto empty = PowerSummary::make(morning(), {}, ten.adding(9000), ten, ten.adding(7200), 1200, utc);
    EXPECT_TRUE(empty.bars.empty());
    EXPECT_EQ(empty.covered, 1400);
    // The start lies after both the end and the current time; elapsed stays at 0 and does not turn
    // negative.
    EXPECT_EQ(empty.elapsed, 0);
}

TEST(PowerSummary, DayBarsFollowTheLocalCalendar) {
    const LocalCalendar berlin("Europe/Berlin");
    // 15:00 on Friday 29 March 2024 in Berlin; summer time began on Sunday the 31st.
    const Date from = at("2024-03-29T14:00:00Z");
    const Date to = at("2024-04-02T00:00:00Z");
    // Bars of a day end at local midnight, so their length follows the calendar and not a fixed
    // 86400 s.
    const auto days = PowerSummary::make({}, {}, from, to, to, 86400, berlin);
    std::vector<std::pair<Date, double>> seen;
    for (const auto& item : days.bars) seen.emplace_back(item.start, item.length / 3600);
    // The first bar runs 9 hours to midnight. Sunday has 23 hours because of the change to summer
    // time, and the last bar is cut after 2 hours, at the end of the period.
    EXPECT_EQ(seen, (std::vector<std::pair<Date, double>>{{from, 9},
                                                           {at("2024-03-29T23:00:00Z"), 24},
                                                           {at("2024-03-30T23:00:00Z"), 23},
                                                           {at("2024-03-31T22:00:00Z"), 24},
                                                           {at("2024-04-01T22:00:00Z"), 2}}));
    // 1.5 days round to two; a week step gives week bars from local midnight.
    const auto twoDays = PowerSummary::make({}, {}, from, to, to, 1.5 * 86400, berlin);
    ASSERT_EQ(twoDays.bars.size(), 3u);
    EXPECT_EQ(twoDays.bars[1].start, at("2024-03-30T23:00:00Z"));
    // This bar holds Sunday and Monday: 23 + 24 hours.
    EXPECT_EQ(twoDays.bars[1].length, 47 * 3600);
    // The week is counted from the midnight that began 29 March, not from 15:00, so the first bar
    // ends at local midnight on 5 April, which is 22:00 UTC the day before.
    const auto weeks = PowerSummary::make({}, {}, from, at("2024-04-20T00:00:00Z"), to, 604800, berlin);
    ASSERT_EQ(weeks.bars.size(), 4u);
    EXPECT_EQ(weeks.bars[0].start, from);
    EXPECT_EQ(weeks.bars[1].start, at("2024-04-04T22:00:00Z"));
    EXPECT_EQ(weeks.bars[2].start, at("2024-04-11T22:00:00Z"));
}

TEST(PowerSummary, ReadChoosesTheBarLength) {
    TempFolder folder;
    const Date to = at("2024-05-10T00:00:00Z");
    struct Case {
        double span;
        double step;
        std::size_t bars;
        double firstLength;
    };
    // The requested step is used as long as it gives at most 100 bars; otherwise the bars are a
    // week long. A step of 0 counts as 60 s, which would make 1440 bars for a day. For a year of
    // days, 365 / 7 gives 53 bars, the last one cut. For the longest period even weeks are too
    // many, so a bar takes three.
    const Case cases[] = {
        {86400, 300, 1, 86400},            // 288 bars would be too many: one week bar, cut at `to`
        {86400, 3600, 24, 3600},
        {86400, 0, 1, 86400},              // the divisor is at least 60
        {100 * 3600.0, 3600, 100, 3600},   // exactly 100
        {100 * 3600.0 + 60, 3600, 1, 100 * 3600.0 + 60},
        {6000, 100, 20, 300},              // at least 300 s
        {365 * 86400.0, 86400, 53, 604800},
        {PowerSummary::longest, 86400, 87, 3 * 604800.0},
    };
    for (const auto& c : cases) {
        // The folder is empty, and still there are bars, since they depend on the period and not
        // on the data.
        const auto summary = PowerSummary::read(to.adding(-c.span), to, c.step, "UTC", to, folder.path());
        EXPECT_EQ(summary.bars.size(), c.bars) << c.span << " / " << c.step;
        ASSERT_FALSE(summary.bars.empty());
        EXPECT_EQ(summary.bars[0].length, c.firstLength) << c.span << " / " << c.step;
    }
}

TEST(PowerSummary, ReadBoundsThePeriodAndReadsTheFolder) {
    TempFolder folder;
    const Date to = at("2024-05-10T12:00:00Z");
    const auto sixYears = PowerSummary::read(to.adding(-6 * 365 * 86400.0), to, 86400, "UTC", to, folder.path());
    // The start moves forward to the longest allowed period, 157,680,000 s or 1825 days, and the
    // end stays.
    EXPECT_EQ(sixYears.from, to.adding(-157'680'000));
    const auto after = PowerSummary::read(to.adding(60), to, 3600, "UTC", to, folder.path());
    // A start after the end is pulled back to the end, which leaves an empty period.
    EXPECT_EQ(after.from, to);
    EXPECT_TRUE(after.bars.empty());

    // Writes the layout that read expects: one file per day in days, and the outages of all days
    // in one file beside that folder.
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{covering(at("2024-05-10T10:00:00Z"), 300, Meter{1, 300, 12}),
                                                             covering(at("2024-05-10T11:00:00Z"), 300, Meter{2, 300, 24})},
                                    folder.path() / "days/2024-05-10.json"));
    // None of the three depends on its name. This one has no end and was last seen at 10:29, long
    // before the current time of 12:00, so it counts as over at 10:29. The one called going was
    // seen five minutes ago and counts as still open.
    const auto stale = closedOutage(at("2024-05-10T09:00:00Z"), at("2024-05-10T10:29:00Z"));
    const auto ended = closedOutage(at("2024-05-10T10:40:00Z"), at("2024-05-10T10:50:00Z"), at("2024-05-10T10:51:00Z"));
    const auto going = closedOutage(at("2024-05-10T11:00:00Z"), at("2024-05-10T11:55:00Z"));
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerOutage>{stale, ended, going}, folder.path() / "outages.json"));
    const auto hours = PowerSummary::read(at("2024-05-10T10:30:00Z"), to, 1800, "UTC", to, folder.path());
    EXPECT_EQ(hours.totals.size(), 1u);
    EXPECT_EQ(hours.totals[0].kwh, 0.002);  // the 10:00 bucket began before the period
    EXPECT_EQ(hours.outages, (std::vector<PowerOutage>{going, ended}));  // newest first; the stale one ended before
}

TEST(PowerSummary, MakeKeepsTheOutagesOfThePeriod) {
    const LocalCalendar utc("UTC");
    const Date from = at("2024-05-10T10:00:00Z"), to = at("2024-05-10T12:00:00Z"), now = at("2024-05-10T13:00:00Z");
    // An outage without an end counts up to its last sighting when that is long past, here a
    // minute before the period.
    const auto staleBefore = closedOutage(from.adding(-3600), from.adding(-60));
    const auto seenLately = closedOutage(from.adding(600), now.adding(-599));
    // Touching the period is not enough: an outage that ends exactly at its start, or begins
    // exactly at its end, is left out.
    const auto endsAtFrom = closedOutage(from.adding(-600), from.adding(-10), from);
    const auto startsAtTo = closedOutage(to, to.adding(60), to.adding(120));
    const auto summary = PowerSummary::make({}, {seenLately, staleBefore, endsAtFrom, startsAtTo}, from, to, now, 3600, utc);
    EXPECT_EQ(summary.outages, std::vector<PowerOutage>{seenLately});
}

TEST(PowerSummary, JSON) {
    const Coder seconds{.dates = DateForm::secondsSince1970, .text = {}};
    const Total total{.measure = PowerMeasure::charger, .kwh = 1.5, .seconds = 60, .averageW = std::nullopt,
                      .maxW = 20, .estimated = false};
    // averageW is empty and so has no key at all.
    EXPECT_EQ(seconds.encode(total), R"({"estimated":false,"kwh":1.5,"maxW":20,"measure":"charger","seconds":60})");
    const Bar item = bar(Date::since1970(1000), 300, {{PowerMeasure::ups, 41.5}, {PowerMeasure::mac, 12}}, 1);
    const auto text = seconds.encode(item);
    // The measures are written by name as the keys of an object.
    EXPECT_EQ(text, R"({"coverage":1,"length":300,"start":1000,"wh":{"mac":12,"ups":41.5}})");
    EXPECT_EQ(seconds.decode<Bar>(*text), item);
    // A measure that is not known makes the whole bar unreadable, and so does a number given as a
    // string in the check below.
    EXPECT_FALSE(seconds.decode<Bar>(R"({"coverage":1,"length":300,"start":1000,"wh":{"battery":12}})"));
    EXPECT_FALSE(seconds.decode<Bar>(R"({"coverage":1,"length":300,"start":1000,"wh":{"mac":"12"}})"));

    const LocalCalendar utc("UTC");
    const Date ten = at("2024-05-10T10:00:00Z");
    const auto summary = PowerSummary::make(morning(), {closedOutage(ten, ten.adding(60))}, ten, ten.adding(3600),
                                            ten.adding(7200), 1200, utc);
    // The summary, with an open outage in it, must come back unchanged whether dates are written
    // as seconds or in the form the store uses.
    for (const auto& coder : {seconds, NorvoStore::encoder()}) {
        const auto encoded = coder.encode(summary);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(coder.decode<PowerSummary>(*encoded), summary);
    }
}

}  // namespace
}  // namespace norvo
