/*
 * Checks the state that HDDWatch keeps between update calls: the held reading, the last try and
 * the last counter of a unit, all found by its id. A caller asks due and busy first, then passes
 * update the attached units, the new readings, the ids it tried and the time. The returned step
 * holds the readings of the listed units and the names of those still waiting for one. The order
 * of the updates matters, since each test step builds on the state left by the one before.
 */
#include "NorvoCore/Disks/HDDWatch.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Unit = HDDHealth::Unit;

// A fixed start time keeps the tests independent of the real clock.
const Date watchStart = Date::since1970(1'765'800'000);

// Makes a reading that passes, with pending and uncorrectable at 0, so only the two counters given
// here can differ between steps. An absent counter means the disk did not report it.
HDDHealth reading(const std::string& id, std::optional<uint64_t> reallocated, std::optional<uint64_t> crc, Date date) {
    HDDHealth health;
    health.id = id;
    health.name = id + " disk";
    health.passed = true;
    health.reallocated = reallocated;
    health.pending = 0;
    health.uncorrectable = 0;
    health.crcErrors = crc;
    health.date = date;
    return health;
}

std::vector<std::string> ids(const std::vector<HDDHealth>& readings) {
    std::vector<std::string> ids;
    for (const auto& reading : readings) ids.push_back(reading.id);
    return ids;
}

TEST(HDDWatch, DueAnHourAfterTheLastTry) {
    HDDWatch watch;
    const Unit a{"A", "WD A", std::nullopt};
    EXPECT_TRUE(watch.due(a, watchStart)) << "never tried";
    // The list of tried ids is empty, so being attached alone must not start the hour.
    watch.update({a}, {}, {}, watchStart);
    EXPECT_TRUE(watch.due(a, watchStart)) << "seen but not tried";
    watch.update({a}, {}, {"A"}, watchStart);
    // The limit is inclusive: 3599 seconds after the try is too early, 3600 is due.
    EXPECT_FALSE(watch.due(a, watchStart.adding(3599)));
    EXPECT_TRUE(watch.due(a, watchStart.adding(3600)));
    EXPECT_EQ(HDDWatch::interval, 3600.0);
    // An update without a try keeps the last one.
    watch.update({a}, {}, {}, watchStart.adding(1800));
    // Had the update at 1800 counted as a try, this would not tell; what it rules out is that the
    // update erased the try at the start, which would make the unit due at once.
    EXPECT_FALSE(watch.due(a, watchStart.adding(3599)));
}

TEST(HDDWatch, BusyOnlyWhenTheCounterMoved) {
    HDDWatch watch;
    EXPECT_FALSE(watch.busy({"A", "WD A", 1000})) << "no step seen yet";
    // Stores 1000 as the counter that later busy calls compare with. The calls to busy do not
    // store anything themselves.
    watch.update({{"A", "WD A", 1000}}, {}, {}, watchStart);
    EXPECT_FALSE(watch.busy({"A", "WD A", std::nullopt})) << "no counter now";
    EXPECT_FALSE(watch.busy({"A", "WD A", 1000}));
    EXPECT_TRUE(watch.busy({"A", "WD A", 1500}));
    // A step without a counter keeps the stored one.
    watch.update({{"A", "WD A", std::nullopt}}, {}, {}, watchStart);
    // The stored value is still 1000, so 1500 differs from it. Had the empty counter replaced it,
    // there would be nothing to compare with and the answer would be false.
    EXPECT_TRUE(watch.busy({"A", "WD A", 1500}));
    watch.update({{"A", "WD A", 1500}}, {}, {}, watchStart);
    EXPECT_FALSE(watch.busy({"A", "WD A", 1500}));
}

TEST(HDDWatch, HoldsReadingsHandsOnBeforeValuesAndForgetsDetachedUnits) {
    HDDWatch watch;
    const Unit a{"A", "WD A", 1000};
    const Unit b{"B", "WD B", 2000};

    // First step: A read, B not.
    auto step = watch.update({a, b}, {reading("A", 3, 1, watchStart)}, {"A"}, watchStart);
    EXPECT_EQ(ids(step.readings), (std::vector<std::string>{"A"}));
    EXPECT_EQ(step.waiting, (std::vector<std::string>{"WD B"}));
    EXPECT_EQ(step.readings[0].reallocatedBefore, std::nullopt) << "no predecessor";
    EXPECT_FALSE(watch.due(a, watchStart.adding(10)));
    // B was not among the tried ids, so it stays due while A has to wait.
    EXPECT_TRUE(watch.due(b, watchStart.adding(10)));

    // Second step: a new reading of A that grew; B is still waiting.
    const Date later = watchStart.adding(3600);
    // B is tried here but yields no reading, so a try and a reading are separate inputs.
    step = watch.update({a, b}, {reading("A", 5, 1, later)}, {"A", "B"}, later);
    ASSERT_EQ(step.readings.size(), 1u);
    EXPECT_EQ(step.readings[0].reallocated, 5u);
    // The before-values come from the held reading: reallocated goes from 3 to 5, while the CRC
    // count stays at 1.
    EXPECT_EQ(step.readings[0].reallocatedBefore, 3u);
    EXPECT_EQ(step.readings[0].crcErrorsBefore, 1u);
    EXPECT_TRUE(step.readings[0].reallocatedGrew());
    // The reading still has passed set to true, so failing must look beyond the disk's own
    // verdict.
    EXPECT_TRUE(step.readings[0].failing());
    EXPECT_EQ(watch.readings().at("A"), step.readings[0]);

    // A step without a new reading hands on the held one unchanged.
    step = watch.update({a, b}, {}, {}, later);
    EXPECT_EQ(step.readings[0].reallocatedBefore, 3u);

    // A reading whose predecessor lacked the counter gets an absent before-value.
    step = watch.update({a, b}, {reading("A", 5, std::nullopt, later), reading("B", 0, 0, later)}, {}, later);
    // The predecessor is the reading with 5, not the first one with 3: each new reading moves the
    // comparison on by one.
    EXPECT_EQ(step.readings[0].reallocatedBefore, 5u);
    EXPECT_EQ(step.readings[0].crcErrorsBefore, 1u);
    EXPECT_EQ(ids(step.readings), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(step.waiting.empty());
    step = watch.update({a, b}, {reading("A", 5, 2, later)}, {}, later);
    // The reading just before had no CRC count. The older value 1 is not carried over it.
    EXPECT_EQ(step.readings[0].crcErrorsBefore, std::nullopt);

    // A is detached: it leaves every map and both results.
    step = watch.update({b}, {}, {}, later.adding(10));
    EXPECT_EQ(ids(step.readings), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(step.waiting.empty());
    EXPECT_FALSE(watch.readings().contains("A"));
    // A was last tried at later, only ten seconds before, so a remembered try would make this
    // false.
    EXPECT_TRUE(watch.due(a, later.adding(10))) << "its last try is forgotten";
    // The stored counter was 1000; if it had been kept, 99 would differ from it and count as busy.
    EXPECT_FALSE(watch.busy({"A", "WD A", 99})) << "its counter is forgotten";

    // When it comes back its first reading has no predecessor.
    step = watch.update({a, b}, {reading("A", 7, 1, later)}, {}, later);
    EXPECT_EQ(step.readings[0].reallocatedBefore, std::nullopt);
}

TEST(HDDWatch, AReadingOfAnUnlistedUnitIsHeldUntilTheNextUpdate) {
    HDDWatch watch;
    const Unit a{"A", "WD A", std::nullopt};
    const auto step = watch.update({a}, {reading("X", 1, 0, watchStart)}, {}, watchStart);
    EXPECT_TRUE(step.readings.empty());
    // The reading for X does not satisfy A, which is still waiting under its name, not its id.
    EXPECT_EQ(step.waiting, (std::vector<std::string>{"WD A"}));
    EXPECT_TRUE(watch.readings().contains("X"));
    watch.update({a}, {}, {}, watchStart);
    // Units are pruned against the list of each update, but a reading that arrives in the same
    // call outlives that pruning, so X goes only now.
    EXPECT_FALSE(watch.readings().contains("X"));
}

}  // namespace
}  // namespace norvo
