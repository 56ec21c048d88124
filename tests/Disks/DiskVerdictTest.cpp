/*
 * Checks how DiskVerdict turns one health reading, from an NVMe drive or a SATA disk, into a
 * level, a steady level, a reason and a set of counters. drive() and hdd() build the readings, and
 * two tables run them through the constructor with one row per rule or boundary. An absent level
 * means that the disk was not judged, which is kept apart from ok. The remaining tests cover
 * implausible data, identities, the order of a combined list and the text forms.
 */
#include "NorvoCore/Disks/DiskVerdict.hpp"
#include "NorvoCore/Measure/MonitorExtras.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Counter = DiskVerdict::Counter;
constexpr auto ok = DiskLevel::ok;
constexpr auto watch = DiskLevel::watch;
constexpr auto fail = DiskLevel::fail;

// Apart from media, the parameters are all int64_t, so swapped arguments compile without
// complaint. Name and serial are fixed, which is why the verdicts have the id "ssd:S123" unless a
// test changes the serial.
DriveHealth drive(int64_t spare, int64_t threshold, uint64_t media, int64_t wear, int64_t critical) {
    DriveHealth health;
    health.name = "APPLE SSD";
    health.serial = "S123";
    health.availableSpare = spare;
    health.spareThreshold = threshold;
    health.mediaErrors = media;
    health.percentUsed = wear;
    health.criticalWarning = critical;
    return health;
}

// level is the verdict on the reading as it stands, while steady leaves out what may pass, such as
// a temperature warning. wearStep defaults to 0, so only rows about wear need to give it.
struct SSDCase {
    const char* name;
    DriveHealth health;
    std::optional<DiskLevel> level;
    std::optional<DiskLevel> steady;
    std::optional<DiskReason> reason;
    int64_t wearStep = 0;
};

// Spare below its threshold fails, and spare below twice the threshold is watched: with threshold
// 10, 9 fails while 10 and 15 are watched. Wear alone never goes past watch, and its step is the
// last of 80, 90 and 100 reached, so 89 gives 80 and 255 gives 100. Critical value 2 raises level
// but not steady, and it is the reason only if nothing steady is wrong: wear 85 with 2 gives fail,
// watch and wear. Value 6 contains another bit as well, so both levels fail.
TEST(DiskVerdictTest, NVMeRulesAtTheirThresholds) {
    const SSDCase cases[] = {
        {"healthy", drive(100, 10, 0, 3, 0), ok, ok, std::nullopt},
        {"media errors at the largest plausible count", drive(100, 10, 4294967295ull, 3, 0), fail, fail,
         DiskReason::media},
        {"spare below threshold", drive(9, 10, 0, 3, 0), fail, fail, DiskReason::spare},
        {"media errors win over low spare", drive(9, 10, 1, 3, 0), fail, fail, DiskReason::media},
        {"spare equal to threshold is low, not failing", drive(10, 10, 0, 3, 0), watch, watch, DiskReason::spare},
        {"twice the threshold is capped at 100", drive(99, 60, 0, 3, 0), watch, watch, DiskReason::spare},
        {"threshold 0 never makes spare low", drive(0, 0, 0, 3, 0), ok, ok, std::nullopt},
        {"wear 79", drive(100, 10, 0, 79, 0), ok, ok, std::nullopt, 0},
        {"wear 80", drive(100, 10, 0, 80, 0), watch, watch, DiskReason::wear, 80},
        {"wear 89", drive(100, 10, 0, 89, 0), watch, watch, DiskReason::wear, 80},
        {"wear 90", drive(100, 10, 0, 90, 0), watch, watch, DiskReason::wear, 90},
        {"wear 99", drive(100, 10, 0, 99, 0), watch, watch, DiskReason::wear, 90},
        {"wear 100", drive(100, 10, 0, 100, 0), watch, watch, DiskReason::wear, 100},
        {"wear 255", drive(100, 10, 0, 255, 0), watch, watch, DiskReason::wear, 100},
        {"temperature warning passes", drive(100, 10, 0, 50, 2), fail, ok, DiskReason::critical},
        {"temperature warning on a worn drive", drive(100, 10, 0, 85, 2), fail, watch, DiskReason::wear, 80},
        {"temperature warning with low spare", drive(15, 10, 0, 50, 2), fail, watch, DiskReason::spare},
        {"other critical bit", drive(100, 10, 0, 50, 4), fail, fail, DiskReason::critical},
        {"critical bits beat low spare", drive(15, 10, 0, 50, 6), fail, fail, DiskReason::critical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskVerdict verdict(c.health);
        EXPECT_EQ(verdict.id, "ssd:S123");
        EXPECT_TRUE(verdict.isSSD);
        EXPECT_TRUE(verdict.complete);
        // Stays false even in the rows that fail: for an NVMe drive the failure is told by level
        // and reason.
        EXPECT_FALSE(verdict.smartFailed);
        EXPECT_EQ(verdict.level, c.level);
        EXPECT_EQ(verdict.steady, c.steady);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.wearStep(), c.wearStep);
        // Compares the whole map, so the media count has to be there even when it is 0, and no
        // SATA counter may appear.
        EXPECT_EQ(verdict.counts, (std::map<Counter, uint64_t>{{Counter::media, c.health.mediaErrors}}));
        EXPECT_EQ(verdict.spare, c.health.availableSpare);
        EXPECT_EQ(verdict.wear, c.health.percentUsed);
    }
}

TEST(DiskVerdictTest, ImplausibleNVMeDataIsNotJudged) {
    // Each reading breaks one limit: spare over 100, threshold over 100, and a media count of
    // 2^32, one more than the largest accepted in the table above.
    for (const auto& health : {drive(101, 10, 0, 3, 0), drive(50, 101, 0, 3, 0), drive(50, 10, 4294967296ull, 3, 0)}) {
        const DiskVerdict verdict(health);
        EXPECT_EQ(verdict.id, "ssd:S123");
        EXPECT_EQ(verdict.name, "APPLE SSD");
        EXPECT_TRUE(verdict.complete);
        // An optional in a condition tells whether it is set, not what it holds, so a spare or
        // wear of 0 would be caught here too.
        EXPECT_FALSE(verdict.level || verdict.steady || verdict.reason || verdict.spare || verdict.wear);
        EXPECT_TRUE(verdict.counts.empty());
        EXPECT_EQ(verdict.wearStep(), 0);
    }
}

TEST(DiskVerdictTest, NVMeIdentityFallsBackToTheName) {
    auto health = drive(100, 10, 0, 3, 0);
    health.serial = "";
    EXPECT_EQ(DiskVerdict(health).id, "ssd:");  // an empty serial still counts
    // The name takes the place of the serial only when the serial is absent.
    health.serial.reset();
    EXPECT_EQ(DiskVerdict(health).id, "ssd:APPLE SSD");
}

// std::nullopt stands for a value the disk did not report, which is judged differently from 0. The
// earlier counts and the CRC counts are left unset, so no growth can be seen unless a test adds
// them.
HDDHealth hdd(std::optional<bool> passed, std::optional<uint64_t> reallocated, std::optional<uint64_t> pending,
              std::optional<uint64_t> uncorrectable) {
    HDDHealth reading;
    reading.id = "WX41";
    reading.name = "WD Elements";
    reading.passed = passed;
    reading.reallocated = reallocated;
    reading.pending = pending;
    reading.uncorrectable = uncorrectable;
    return reading;
}

// complete needs a self-assessment and all three sector counters with plausible values. It is
// separate from level: a disk that failed its self-assessment is judged even when the reading is
// incomplete.
struct HDDCase {
    const char* name;
    HDDHealth reading;
    std::optional<DiskLevel> level;
    std::optional<DiskLevel> steady;
    std::optional<DiskReason> reason;
    bool complete;
    std::map<Counter, uint64_t> counts;
};

TEST(DiskVerdictTest, SATARules) {
    // Growth from 1 to 3 makes level fail, while steady stays at watch because the sectors
    // themselves remain. The same count without an earlier one is just watched.
    auto grown = hdd(true, 3, 0, 0);
    grown.reallocatedBefore = 1;
    // CRC errors going from 3 to 5 raise level to watch but give no reason and no steady level
    // above ok, and they do not show up in counts.
    auto crcGrown = hdd(true, 0, 0, 0);
    crcGrown.crcErrors = 5;
    crcGrown.crcErrorsBefore = 3;
    const std::map<Counter, uint64_t> zeros{{Counter::reallocated, 0}, {Counter::pending, 0}, {Counter::uncorrectable, 0}};
    // The self-assessment comes first, then unreadable sectors (pending or uncorrectable), then
    // reallocated ones, so 1 reallocated with 2 uncorrectable gives unreadable. A missing counter
    // leaves the others in counts, but one absurd value, 65535 against the accepted 65534, empties
    // the map.
    const HDDCase cases[] = {
        {"healthy", hdd(true, 0, 0, 0), ok, ok, std::nullopt, true, zeros},
        {"no self-assessment", hdd(std::nullopt, 0, 0, 0), std::nullopt, std::nullopt, std::nullopt, false, zeros},
        {"one counter missing", hdd(true, 0, std::nullopt, 0), std::nullopt, std::nullopt, std::nullopt, false,
         {{Counter::reallocated, 0}, {Counter::uncorrectable, 0}}},
        {"reallocated sectors grew", grown, fail, watch, DiskReason::sectors, true,
         {{Counter::reallocated, 3}, {Counter::pending, 0}, {Counter::uncorrectable, 0}}},
        {"reallocated sectors steady", hdd(true, 3, 0, 0), watch, watch, DiskReason::sectors, true,
         {{Counter::reallocated, 3}, {Counter::pending, 0}, {Counter::uncorrectable, 0}}},
        {"CRC errors grew", crcGrown, watch, ok, std::nullopt, true, zeros},
        {"largest plausible pending count", hdd(true, 0, 65534, 0), fail, fail, DiskReason::unreadable, true,
         {{Counter::reallocated, 0}, {Counter::pending, 65534}, {Counter::uncorrectable, 0}}},
        {"uncorrectable", hdd(true, 1, 0, 2), fail, fail, DiskReason::unreadable, true,
         {{Counter::reallocated, 1}, {Counter::pending, 0}, {Counter::uncorrectable, 2}}},
        {"absurd pending count", hdd(true, 0, 65535, 0), std::nullopt, std::nullopt, std::nullopt, false, {}},
        {"absurd count of a failed disk", hdd(false, 0, 65535, 0), fail, fail, DiskReason::smart, false, {}},
        {"failed without counters", hdd(false, std::nullopt, std::nullopt, std::nullopt), fail, fail,
         DiskReason::smart, false, {}},
        {"failed beats unreadable", hdd(false, 0, 4, 0), fail, fail, DiskReason::smart, true,
         {{Counter::reallocated, 0}, {Counter::pending, 4}, {Counter::uncorrectable, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskVerdict verdict(c.reading);
        EXPECT_EQ(verdict.id, "hdd:WX41");
        EXPECT_EQ(verdict.name, "WD Elements");
        EXPECT_FALSE(verdict.isSSD);
        // Comparing the optional with false is true only for a reported failure; an unknown
        // self-assessment does not count as one.
        EXPECT_EQ(verdict.smartFailed, c.reading.passed == false);
        EXPECT_EQ(verdict.level, c.level);
        EXPECT_EQ(verdict.steady, c.steady);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.complete, c.complete);
        EXPECT_EQ(verdict.counts, c.counts);
        EXPECT_FALSE(verdict.spare || verdict.wear);
        EXPECT_EQ(verdict.wearStep(), 0);
    }
}

TEST(DiskVerdictTest, AllGivesNVMeDrivesThenSATADisks) {
    EXPECT_TRUE(DiskVerdict::all(std::nullopt).empty());
    EXPECT_TRUE(DiskVerdict::all(MonitorExtras{}).empty());

    auto first = drive(100, 10, 0, 3, 0);
    auto second = drive(100, 10, 0, 3, 0);
    second.serial = "S456";
    MonitorExtras extras;
    // Set before the NVMe drives on purpose of contrast: the result still lists the drives first,
    // in their given order, and the SATA disk last.
    extras.hdds = std::vector<HDDHealth>{hdd(true, 0, 0, 0)};
    extras.drives = std::vector<DriveHealth>{first, second};
    const auto verdicts = DiskVerdict::all(extras);
    // Stops here on a wrong size, since the lines below index the vector without a check.
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0].id, "ssd:S123");
    EXPECT_EQ(verdicts[1].id, "ssd:S456");
    EXPECT_EQ(verdicts[2].id, "hdd:WX41");
}

TEST(DiskVerdictTest, LevelsAreOrderedAndCodedAsText) {
    EXPECT_LT(DiskLevel::ok, DiskLevel::watch);
    EXPECT_LT(DiskLevel::watch, DiskLevel::fail);
    EXPECT_EQ(rawValue(DiskLevel::watch), "watch");
    EXPECT_EQ(fromRawValue<DiskLevel>("fail"), DiskLevel::fail);
    EXPECT_EQ(rawValue(DiskReason::unreadable), "unreadable");
    // Three different counts, so a value attached to the wrong counter name would be noticed.
    auto verdict = DiskVerdict(hdd(true, 1, 2, 3));
    auto pairs = verdict.counterPairs();
    // Sorting by name first keeps the check independent of the order in which counterPairs() lists
    // the counters.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, uint64_t>>{
                         {"pending", 2}, {"reallocated", 1}, {"uncorrectable", 3}}));
}

}  // namespace
}  // namespace norvo
