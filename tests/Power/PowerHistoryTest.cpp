/*
 * Drives a PowerHistory on a temporary folder and compares what it holds in memory with the JSON
 * it leaves on disk. Samples and UPS readings go in through record, save writes day files under
 * days/ and the log outages.json, compact thins or deletes old days, and the static readers take a
 * period straight from the folder. Wall-clock time and seconds since boot are passed in as plain
 * values, so ages, gaps and backward steps are exact. A sample adds energy only over the interval
 * since the one before it, which is why the energy cases call record twice.
 */
#include "NorvoCore/Power/PowerHistory.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/Power/PowerFixtures.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::at;
using testing::chargerW;
using testing::covering;
using testing::macW;

namespace fs = std::filesystem;
using testing::TempFolder;
using Meter = PowerBucket::Meter;

// Builds a complete record, because the tests compare whole outages with ==. Left at their
// defaults, end, endPercent and offFrom describe an outage that is still going on, and the UPS
// name matches the one upsReading reports.
PowerOutage outage(Date start, int64_t startPercent, int64_t lowest, Date lastSeen, std::optional<Date> end = std::nullopt,
                   std::optional<int64_t> endPercent = std::nullopt, std::optional<Date> offFrom = std::nullopt,
                   std::string ups = "Eaton 5E") {
    return PowerOutage{.start = start,
                       .end = end,
                       .ups = std::move(ups),
                       .startPercent = startPercent,
                       .lowest = lowest,
                       .endPercent = endPercent,
                       .lastSeen = lastSeen,
                       .offFrom = offFrom};
}

// The mains flag is the opposite of onBattery, so this one argument decides whether record opens
// or continues an outage (true) or ends it (false).
PowerReading upsReading(int64_t percent, bool onBattery) {
    return PowerReading{PowerReading::Kind::ups, "Eaton 5E", percent, onBattery, !onBattery, std::nullopt,
                        std::nullopt};
}

// When readJSON yields no value the result is an empty list, the same as for a log without
// outages. A test that has to tell the two apart looks at the path itself.
std::vector<PowerOutage> outagesOnDisk(const TempFolder& folder) {
    return NorvoStore::readJSON<std::vector<PowerOutage>>(folder / "outages.json").value_or(std::vector<PowerOutage>{});
}

// The key is a UTC day such as 2024-05-10, which is the file's name without its extension. As with
// the outages, no value reads as an empty day.
std::vector<PowerBucket> dayOnDisk(const TempFolder& folder, const std::string& key) {
    return NorvoStore::readJSON<std::vector<PowerBucket>>(folder.path() / "days" / (key + ".json"))
        .value_or(std::vector<PowerBucket>{});
}

// A whole day of five-minute buckets, each 300 s covered at 12 W (1 Wh).
std::vector<PowerBucket> fineDay(Date midnight) {
    std::vector<PowerBucket> day;
    // 288 buckets of 300 s make 86,400 s, so the day has no gaps and compaction to hours must give
    // 24 full ones.
    for (int index = 0; index < 288; ++index) {
        PowerBucket bucket = covering(midnight.adding(300.0 * index), 300, 300);
        // The peaks climb from 12 to 23 W and start over after 12 buckets, which is one hour. A
        // merged hour must therefore hold 12 Wh and a peak of 23 W, and not the 12 W of its first
        // bucket.
        bucket.mac = Meter{1, 300, 12.0 + index % 12};
        day.push_back(bucket);
    }
    return day;
}

// ---- Day keys and files ------------------------------------------------------------------

TEST(PowerHistory, DayKeysAreUTCWhateverTheZone) {
    testing::ScopedEnv zone("TZ", "Pacific/Kiritimati");  // UTC+14
    ::tzset();
    // On Kiritimati this instant is already 13:59:59 on 2 March, so a key made from local time
    // would come out a day late.
    EXPECT_EQ(PowerHistory::dayKey(at("2024-03-01T23:59:59Z")), "2024-03-01");
    EXPECT_EQ(PowerHistory::dayKey(at("2024-03-02T00:00:00Z")), "2024-03-02");
    // One second before the epoch is -1 s. Dividing by 86,400 and truncating towards zero would
    // give day 0, 1970-01-01; the key has to be rounded down to the day before.
    EXPECT_EQ(PowerHistory::dayKey(at("1969-12-31T23:59:59Z")), "1969-12-31");
    EXPECT_EQ(PowerHistory::dayKey(Date::since1970(std::nan(""))), "1970-01-01");  // never undefined
    ::tzset();

    struct Case {
        const char* key;
        std::optional<Date> start;
    };
    // Only the exact zero-padded form of a real calendar day has a start: 29 February passes in
    // 2024 and fails in 2023. "+024-05-01" has the right length of ten characters but a sign where
    // a digit belongs, which a lenient number parser would let through.
    const Case cases[] = {
        {"2024-05-01", at("2024-05-01T00:00:00Z")}, {"2024-02-29", at("2024-02-29T00:00:00Z")},
        {"2024-5-1", std::nullopt},                 {"2024-02-30", std::nullopt},
        {"2023-02-29", std::nullopt},               {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},               {"2024-05-00", std::nullopt},
        {"2024/05/01", std::nullopt},               {"2024-05-01x", std::nullopt},
        {" 2024-05-01", std::nullopt},              {"+024-05-01", std::nullopt},
        {"", std::nullopt},                         {"2024-05-01.json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PowerHistory::dayStart(c.key), c.start) << c.key;
}

TEST(PowerHistory, LoaderSetsADamagedFileAside) {
    TempFolder folder;
    // The damaged file is renamed, not deleted, and its suffix is the time passed in as Unix
    // seconds: noon on 2024-06-01 is 1717243200.
    const auto file = folder.write("outages.json", "not json");
    const Date noon = at("2024-06-01T12:00:00Z");
    EXPECT_EQ(PowerHistory::load<PowerOutage>(file, noon), std::vector<PowerOutage>{});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(folder / "outages.json.damaged-1717243200"));
    // The file is gone by now, and a missing file also loads as an empty list. nullopt is kept for
    // a file that exists but cannot be read.
    EXPECT_EQ(PowerHistory::load<PowerOutage>(file, noon), std::vector<PowerOutage>{});

    // A history created on it starts empty and may write.
    folder.write("outages.json", "[{]");
    // The constructor takes the time for the suffix from its clock. Five seconds later gives a
    // name ending in 205, so this second damaged file lands beside the first one instead of on top
    // of it.
    ManualClock clock(noon.adding(5));
    PowerHistory history(folder.path(), clock);
    EXPECT_TRUE(history.outages().empty());
    EXPECT_TRUE(fs::exists(folder / "outages.json.damaged-1717243205"));
    history.record({}, upsReading(90, true), noon.adding(10), 1000);
    history.save(noon.adding(10), 60, false);
    EXPECT_EQ(outagesOnDisk(folder).size(), 1u);
}

TEST(PowerHistory, LoaderLeavesAnUnreadableFileInPlace) {
    TempFolder folder;
    // The child may run as another user, who must be able to pass through the folder. Otherwise
    // the folder, and not the file's own mode, would be what stops the read.
    fs::permissions(folder.path(), fs::perms(0755));
    const auto file = folder.write("outages.json", "[]");
    // Root reads everything: the child drops to an unprivileged user first.
    const bool root = ::geteuid() == 0;
    // Under root the file belongs to root, so 0600 already shuts out the child's new user. Without
    // root the child still owns the file, and only a mode of none denies it.
    fs::permissions(file, root ? fs::perms(0600) : fs::perms::none);
    const int status = testing::inChildProcess([&] {
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. If either call fails the closure returns false, so a read made as root does
        // not count.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        // nullopt means "contents unknown", unlike the empty list of a missing or damaged file.
        // The difference is what keeps a later save from writing over a log it never saw.
        return !PowerHistory::load<PowerOutage>(file, at("2024-06-01T12:00:00Z")).has_value();
    });
    EXPECT_EQ(status, 0);
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(readFile(file), "[]");
    // One entry is the file itself, so no damaged copy was made: being unreadable is no proof that
    // the contents are bad.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A folder in the file's place cannot be read either, also by root.
    fs::create_directories(folder / "days" / "2024-06-01.json");
    EXPECT_EQ(PowerHistory::load<PowerBucket>(folder / "days" / "2024-06-01.json", at("2024-06-01T12:00:00Z")),
              std::nullopt);
    EXPECT_TRUE(fs::is_directory(folder / "days" / "2024-06-01.json"));
}

// A "days" folder swapped for a link to a folder outside, by another process of the user,
// leads nowhere: compaction neither deletes nor rewrites the day files there, a save writes
// none there and the readers read none there, as root and as a user.
TEST(PowerHistory, ADaysFolderSwappedForALinkLeadsNowhere) {
    // Noon on 10 May puts 2024-03-31 at 40.5 days, past the 32 after which days become hourly, and
    // 2001-01-01 far past the 730 after which they are deleted.
    const Date now = at("2024-05-10T12:00:00Z");
    const Date fortyDaysAgo = at("2024-03-31T00:00:00Z");
    for (const bool unprivileged : testing::asUsers) {
        SCOPED_TRACE(unprivileged ? "as a user" : "as root");
        TempFolder temp;
        // Due for deletion, due for compaction, and today's file, which a save would write.
        ASSERT_TRUE(PowerHistory::write(fineDay(at("2001-01-01T00:00:00Z")), temp / "outside/2001-01-01.json"));
        ASSERT_TRUE(PowerHistory::write(fineDay(fortyDaysAgo), temp / "outside/2024-03-31.json"));
        ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{}, temp / "outside/2024-05-10.json"));
        const testing::OutsideFolder outside(temp / "outside",
                                             unprivileged ? testing::unprivilegedID : ::geteuid());
        const fs::path power = unprivileged ? testing::unprivilegedFolder(temp, "power") : temp / "power";
        fs::create_directories(power);
        fs::create_symlink(outside.path(), power / "days");

        EXPECT_TRUE(testing::runAs(unprivileged, [&] {
            ManualClock clock(now);
            PowerHistory history(power, clock);
            // Compaction runs first, while both old days are due. Then two samples 10 s apart give
            // the forced save something of today's to write, so each way of touching the folder is
            // tried in turn.
            history.compact(now);
            history.record(macW(36.0), std::nullopt, now.adding(-20), 1000);
            history.record(macW(36.0), std::nullopt, now.adding(-10), 1010);
            history.save(now, 60, true);
            // The static reader looks at the folder alone, while the member also covers unsaved
            // days in memory. The 10 s interval belongs to the bucket of 11:55, inside the period,
            // so an empty result from both means the sample was not kept either.
            return PowerHistory::buckets(fortyDaysAgo, now, power).empty() &&
                   history.buckets(fortyDaysAgo, now).empty();
        }));
        EXPECT_TRUE(outside.unchanged());
        EXPECT_TRUE(fs::is_symlink(power / "days"));
    }
}

// What the history writes, its loader reads whole: long outage logs and days are written and
// read back without being set aside, and a longer one than the reader takes (past where its
// bound lies: 188,000 outages, 217,000 buckets; an outage whose UPS name is past a file's
// length) is refused with EFBIG before the file is replaced, which keeps what it held.
TEST(PowerHistory, WhatIsWrittenIsReadBackWhole) {
    TempFolder folder;
    const Date start = at("2024-05-10T12:00:00Z");
    // Outages start 600 s apart and last 60 s, so they do not overlap and no two share a start.
    // Starts must differ because they are what identifies an outage when logs are merged.
    const auto outages = [&](std::size_t count) {
        std::vector<PowerOutage> list;
        list.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            const Date begun = start.adding(static_cast<double>(index) * 600);
            list.push_back(outage(begun, 90, 80, begun.adding(60), begun.adding(60), 80));
        }
        return list;
    };
    const auto buckets = [&](std::size_t count) {
        std::vector<PowerBucket> list;
        list.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            list.push_back(covering(start.adding(static_cast<double>(index) * 300), 300, 300));
            list.back().mac = Meter{.wh = 1.5, .seconds = 300, .maxW = 20};
        }
        return list;
    };
    const auto outageFile = folder / "outages.json", dayFile = folder / "days" / "2024-05-10.json";
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t stored = 5'000;
#else
    // Large but below both bounds named above, so the two writes must succeed. With the address
    // sanitizer a smaller count keeps the run short.
    constexpr std::size_t stored = 120'000;
#endif
    ASSERT_TRUE(PowerHistory::write(outages(stored), outageFile));
    ASSERT_TRUE(PowerHistory::write(buckets(stored), dayFile));

    auto longName = outages(1);
    // The name alone is as long as a file may be, so the JSON around it pushes a single outage
    // past the limit. This covers the bound by size where the other cases cover it by count.
    longName[0].ups.assign(maxFileBytes, 'u');
    // Each write sits in a closure so that it runs inside the loop, after errno has been cleared,
    // and not while the table is being built.
    const struct Refused {
        const char* what;
        std::function<bool()> write;
    } refusals[] = {
#if !defined(__SANITIZE_ADDRESS__)
        // Millions of small allocations: minutes under the sanitizers, which take the last.
        {"200,000 outages", [&] { return PowerHistory::write(outages(200'000), outageFile); }},
        {"230,000 buckets", [&] { return PowerHistory::write(buckets(230'000), dayFile); }},
#endif
        {"a UPS name past a file's length", [&] { return PowerHistory::write(longName, outageFile); }},
    };
    for (const Refused& refused : refusals) {
        SCOPED_TRACE(refused.what);
        // Without the reset, an EFBIG left over from the previous case could satisfy the check
        // below.
        errno = 0;
        EXPECT_FALSE(refused.write());
        EXPECT_EQ(errno, EFBIG);
    }
    const Date later = start.adding(1);
    // Both files still hold the full first list, which shows two things at once: the loader takes
    // what write accepted, and the refused writes left the old contents alone.
    EXPECT_EQ(PowerHistory::load<PowerOutage>(outageFile, later).value_or(std::vector<PowerOutage>{}).size(), stored);
    EXPECT_EQ(PowerHistory::load<PowerBucket>(dayFile, later).value_or(std::vector<PowerBucket>{}).size(), stored);
    // The two entries are outages.json and days. A third would be a file set aside as damaged or a
    // leftover of a refused write.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

// ---- Recording ---------------------------------------------------------------------------

TEST(PowerHistory, RecordIntegratesIntoFiveMinuteBuckets) {
    TempFolder folder;
    ManualClock clock(at("2024-05-10T12:00:00Z"));
    PowerHistory history(folder.path(), clock);
    // The first sample has nothing before it, so it only marks where the next interval starts.
    // That is why no bucket exists yet.
    history.record(macW(50.0), std::nullopt, at("2024-05-10T12:00:00Z"), 1000);
    EXPECT_TRUE(history.buckets(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")).empty());
    history.record(macW(72.0), std::nullopt, at("2024-05-10T12:00:10Z"), 1010);
    PowerBucket expected = covering(at("2024-05-10T12:00:00Z"), 300, 10);
    // The later sample's watts count for the whole interval: 72 W for 10 s is 720 Ws, or 0.2 Wh.
    // The mean of 50 and 72 W would give about 0.17 Wh, and the peak of 72 W likewise comes from
    // the second sample.
    expected.mac = Meter{0.2, 10, 72};
    EXPECT_EQ(history.buckets(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")),
              std::vector<PowerBucket>{expected});
    // Not forced, yet it writes at once: there is no earlier save for the 60 s pace to be measured
    // from.
    history.save(at("2024-05-10T12:00:10Z"), 60, false);
    EXPECT_EQ(dayOnDisk(folder, "2024-05-10"), std::vector<PowerBucket>{expected});
}

TEST(PowerHistory, OnlyStepsOfAwakeTimeCount) {
    struct Case {
        double dt;      // wall-clock step
        double uptime;  // time-since-boot step
        bool counts;
    };
    // A step counts when it is above 0 and at most 30 s, and when the two clocks differ by less
    // than 5 s. For 20 s of wall time, 15.1 and 24.9 s of uptime pass with a difference of 4.9,
    // while 14 (6 s) and 25 (exactly 5 s) fail. A larger difference means the machine slept or the
    // clock was set.
    const Case cases[] = {{30, 30, true},    {30.5, 30.5, false}, {0, 0, false},     {-10, -10, false},
                          {20, 14, false},   {20, 15.1, true},    {20, 24.9, true},  {20, 25, false}};
    for (const auto& c : cases) {
        TempFolder folder;
        PowerHistory history(folder.path());
        const Date first = at("2024-05-10T12:01:00Z");
        history.record(macW(10.0), std::nullopt, first, 1000);
        history.record(macW(10.0), std::nullopt, first.adding(c.dt), 1000 + c.uptime);
        // `last` moves in every case: a step of 10 s after it counts.
        history.record(macW(10.0), std::nullopt, first.adding(c.dt + 10), 1000 + c.uptime + 10);
        double covered = 0;
        for (const auto& bucket : history.buckets(at("2024-05-10T00:00:00Z"), at("2024-05-11T00:00:00Z")))
            covered += bucket.covered;
        // The last 10 s are counted in each case: a good 30 s step gives 40 in total, a rejected
        // one gives 10. If a rejected sample did not become the new starting point, the final step
        // would be measured from the first sample instead.
        EXPECT_DOUBLE_EQ(covered, (c.counts ? c.dt : 0) + 10) << c.dt << " / " << c.uptime;
    }
}

TEST(PowerHistory, TheWholeIntervalGoesToTheBucketOfItsMidpoint) {
    struct Case {
        const char* from;
        const char* to;
        const char* bucket;
        const char* day;
    };
    // The midpoint decides, and a bucket includes its own start. From 12:04:50 to 12:05:10 it is
    // 12:05:00, which opens the next bucket; from 12:04:40 to 12:05:00 it is 12:04:50, still in
    // the 12:00 one. In the last case it is midnight, so even the 10 s before it go to the new
    // day.
    const Case cases[] = {
        {"2024-05-10T12:04:50Z", "2024-05-10T12:05:10Z", "2024-05-10T12:05:00Z", "2024-05-10"},
        {"2024-05-10T12:04:40Z", "2024-05-10T12:05:00Z", "2024-05-10T12:00:00Z", "2024-05-10"},
        {"2024-05-10T23:59:50Z", "2024-05-11T00:00:10Z", "2024-05-11T00:00:00Z", "2024-05-11"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        PowerHistory history(folder.path());
        history.record(chargerW(36.0), std::nullopt, at(c.from), 1000);
        history.record(chargerW(36.0), std::nullopt, at(c.to), 1020);
        history.save(at(c.to), 60, true);
        PowerBucket expected = covering(at(c.bucket), 300, 20);
        // 36 W for 20 s is 720 Ws, or 0.2 Wh, all in one bucket.
        expected.charger = Meter{0.2, 20, 36};
        EXPECT_EQ(dayOnDisk(folder, c.day), std::vector<PowerBucket>{expected}) << c.from;
        // A single day file shows that the interval across midnight was not split: the day it
        // began in gets no file.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "days"), fs::directory_iterator()), 1);
    }
}

TEST(PowerHistory, WhatASampleAddsToItsBucket) {
    const Date first = at("2024-05-10T12:00:00Z");
    struct Case {
        const char* name;
        PowerSample sample;
        std::optional<PowerBucket> expected;
    };
    // Time on battery is counted even without a watt value: the bucket is covered for 10 s and has
    // no meter at all.
    PowerBucket battery = covering(first, 300, 10);
    battery.onBattery = 10;
    PowerBucket estimated = covering(first, 300, 10);
    // 90 W for 10 s is 0.25 Wh. The estimated mark is tied to the UPS meter, so the next case,
    // with the flag but no UPS watts, must leave it unset.
    estimated.ups = Meter{0.25, 10, 90};
    estimated.upsEstimated = true;
    PowerBucket notEstimated = covering(first, 300, 10);
    notEstimated.mac = Meter{0.1, 10, 36};
    PowerBucket negative = covering(first, 300, 10);
    // The energy keeps its sign, -36 W for 10 s being -0.1 Wh, but the peak starts at 0 and is
    // only ever raised.
    negative.mac = Meter{-0.1, 10, 0};
    PowerBucket finiteOnly = covering(first, 300, 10);
    // NaN and infinity drop out one meter at a time, so the UPS keeps its 45 W for 10 s, 0.125 Wh.
    // Were they added, one bad value would spoil the sum of the whole bucket for good.
    finiteOnly.ups = Meter{0.125, 10, 45};
    const Case cases[] = {
        {"on battery without watts", PowerSample(std::nullopt, false, std::nullopt, std::nullopt, true), battery},
        {"estimated UPS watts", PowerSample(90.0, true, std::nullopt, std::nullopt, false), estimated},
        {"estimated without UPS watts", PowerSample(std::nullopt, true, 36.0, std::nullopt, false), notEstimated},
        {"negative watts keep the peak at 0", macW(-36.0), negative},
        {"nothing at all", {}, std::nullopt},
        {"watts that are not numbers count as absent",
         PowerSample(45.0, false, std::nan(""), HUGE_VAL, false), finiteOnly},
        {"only watts that are not numbers", macW(-HUGE_VAL), std::nullopt},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        PowerHistory history(folder.path());
        history.record(c.sample, std::nullopt, first, 1000);
        history.record(c.sample, std::nullopt, first.adding(10), 1010);
        const auto found = history.buckets(first, first.adding(300));
        // Without a usable value no bucket is made, not even an empty one with covered time. A gap
        // in the data thus stays a gap.
        const auto expected = c.expected ? std::vector<PowerBucket>{*c.expected} : std::vector<PowerBucket>{};
        EXPECT_EQ(found, expected) << c.name;
        history.save(first.adding(10), 60, true);
        EXPECT_EQ(dayOnDisk(folder, "2024-05-10"), expected) << c.name;
    }
}

TEST(PowerHistory, ADayFileThatCannotBeReadDropsTheSampleAndSaysSo) {
    TempFolder folder;
    PowerHistory history(folder.path());
    // A folder in the file's place makes the day unreadable for any user, root included, so no
    // change of user is needed here.
    fs::create_directories(folder / "days" / "2024-05-10.json");
    const Date first = at("2024-05-10T12:00:00Z");
    // True, because a first sample has no interval and so does not need the day. The second one
    // does, and its false tells the caller that a sample was lost.
    EXPECT_TRUE(history.record(macW(10.0), std::nullopt, first, 1000));
    EXPECT_FALSE(history.record(macW(10.0), std::nullopt, first.adding(10), 1010));
    EXPECT_TRUE(history.buckets(first, first.adding(300)).empty());
    // Even a forced save must not put a file here: what the day holds is unknown, and replacing it
    // would lose it.
    history.save(first.adding(10), 60, true);
    EXPECT_TRUE(fs::is_directory(folder / "days" / "2024-05-10.json"));
    // The day stayed out of memory: once the obstacle is gone, the next sample starts it.
    fs::remove(folder / "days" / "2024-05-10.json");
    EXPECT_TRUE(history.record(macW(10.0), std::nullopt, first.adding(20), 1020));
    ASSERT_EQ(history.buckets(first, first.adding(300)).size(), 1u);
    // 10 and not 20: the dropped sample still became the start of the next interval, so the lost
    // 10 s are neither made up for nor counted twice.
    EXPECT_EQ(history.buckets(first, first.adding(300))[0].covered, 10);
}

TEST(PowerHistory, ADayOnDiskIsContinued) {
    TempFolder folder;
    const Date first = at("2024-05-10T12:00:00Z");
    PowerBucket earlier = covering(at("2024-05-10T11:00:00Z"), 300, 300);
    PowerBucket later = covering(at("2024-05-10T13:00:00Z"), 300, 300);
    // The day on disk has buckets on both sides of noon. The new one must be placed between them,
    // since a day file is kept in order of start, and the existing two must survive the save.
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{earlier, later}, folder.path() / "days/2024-05-10.json"));
    PowerHistory history(folder.path());
    history.record({}, std::nullopt, first, 1000);
    history.record(PowerSample(std::nullopt, false, std::nullopt, std::nullopt, true), std::nullopt, first.adding(10), 1010);
    history.save(first.adding(10), 60, true);
    PowerBucket added = covering(first, 300, 10);
    added.onBattery = 10;
    EXPECT_EQ(dayOnDisk(folder, "2024-05-10"), (std::vector<PowerBucket>{earlier, added, later}));
}

// ---- Outages -----------------------------------------------------------------------------

TEST(PowerHistory, OutageOpensContinuesAndEnds) {
    const Date t0 = at("2024-05-10T12:00:00Z");
    struct Case {
        double lastOnBattery;
        double mainsAt;
        std::optional<Date> offFrom;
    };
    // The silence between the last reading on battery and the return of mains decides offFrom. 121
    // s is taken as the UPS having been off since that last reading, while 120 s and 10 s are not.
    // In the first case the 160 s between two readings on battery do not matter.
    for (const auto& c : {Case{190, 200, std::nullopt}, Case{60, 181, t0.adding(60)}, Case{60, 180, std::nullopt}}) {
        TempFolder folder;
        PowerHistory history(folder.path());
        history.record({}, upsReading(80, true), t0, 1000);
        EXPECT_EQ(history.outages(), (std::vector<PowerOutage>{
                                         outage(t0, 80, 80, t0)}));
        history.record({}, upsReading(75, true), t0.adding(30), 1030);
        // The charge goes up again from 75 to 78, but lowest keeps the minimum and stays at 75.
        history.record({}, upsReading(78, true), t0.adding(c.lastOnBattery), 1000 + c.lastOnBattery);
        // A missing UPS is no news: it neither ends the outage nor moves lastSeen. If it did, the
        // silence would be measured from a second later and the 121 s case would no longer set
        // offFrom.
        history.record({}, std::nullopt, t0.adding(c.lastOnBattery + 1), 1000 + c.lastOnBattery + 1);  // UPS missing
        history.record({}, upsReading(79, false), t0.adding(c.mainsAt), 1000 + c.mainsAt);
        const PowerOutage expected = outage(t0, 80, 75, t0.adding(c.lastOnBattery), t0.adding(c.mainsAt), 79, c.offFrom);
        EXPECT_EQ(history.outages(), std::vector<PowerOutage>{expected}) << c.mainsAt;
        EXPECT_EQ(history.outages()[0].duration(), c.mainsAt);
        // Mains again: nothing more.
        history.record({}, upsReading(80, false), t0.adding(c.mainsAt + 10), 1000 + c.mainsAt + 10);
        history.save(t0.adding(c.mainsAt + 10), 60, false);
        EXPECT_EQ(outagesOnDisk(folder), std::vector<PowerOutage>{expected});
    }
}

TEST(PowerHistory, OutageWithoutNewsForADayIsAbandoned) {
    TempFolder folder;
    PowerHistory history(folder.path());
    const Date t0 = at("2024-05-10T12:00:00Z");
    history.record({}, upsReading(60, true), t0, 1000);
    history.record({}, upsReading(55, true), t0.adding(25 * 3600), 2000);
    ASSERT_EQ(history.outages().size(), 2u);
    // The old outage is closed at its own lastSeen, here its start, and has no endPercent because
    // nobody saw the mains return. The reading 25 hours later opens a second outage instead of
    // stretching the first over a day without data.
    EXPECT_EQ(history.outages()[0], (outage(t0, 60, 60, t0, t0)));
    EXPECT_EQ(history.outages()[1], (outage(t0.adding(25 * 3600), 55, 55, t0.adding(25 * 3600))));
}

TEST(PowerHistory, OnlyAUPSOpensAnOutage) {
    TempFolder folder;
    PowerHistory history(folder.path());
    const Date t0 = at("2024-05-10T12:00:00Z");
    // The laptop's own battery also reports being on battery, so the kind has to be looked at and
    // not just the flag.
    const PowerReading internal{PowerReading::Kind::battery, "InternalBattery-0", 40, true, false, 90, std::nullopt};
    history.record({}, internal, t0, 1000);
    EXPECT_TRUE(history.outages().empty());
    history.record({}, upsReading(90, true), t0.adding(10), 1010);
    history.record({}, internal, t0.adding(20), 1020);
    history.record({}, std::nullopt, t0.adding(30), 1030);
    ASSERT_EQ(history.outages().size(), 1u);
    EXPECT_FALSE(history.outages()[0].end);
    // Neither the internal battery at 20 s nor the missing reading at 30 s touches the open
    // outage: it has no end and was last seen at 10 s.
    EXPECT_EQ(history.outages()[0].lastSeen, t0.adding(10));
}

TEST(PowerHistory, LastSeenAloneIsWrittenEveryThirtySeconds) {
    TempFolder folder;
    PowerHistory history(folder.path());
    const Date t0 = at("2024-05-10T12:00:00Z");
    // Each step records, saves without force and returns what the file then says, as seconds since
    // t0 and lowest. -1 stands for a file without outages.
    auto step = [&](double seconds, int64_t percent) {
        history.record({}, upsReading(percent, true), t0.adding(seconds), 1000 + seconds);
        history.save(t0.adding(seconds), 60, false);
        const auto onDisk = outagesOnDisk(folder);
        return onDisk.empty() ? std::pair<double, int64_t>{-1, -1}
                              : std::pair{onDisk[0].lastSeen.since(t0), onDisk[0].lowest};
    };
    EXPECT_EQ(step(0, 80), (std::pair<double, int64_t>{0, 80}));  // the start at once
    // Up to 28 s the file still says 0, although memory has moved on. A long outage thus does not
    // rewrite the log with each reading.
    for (double seconds = 2; seconds < 30; seconds += 2) EXPECT_EQ(step(seconds, 80).first, 0) << seconds;
    EXPECT_EQ(step(30, 80), (std::pair<double, int64_t>{30, 80}));
    EXPECT_EQ(step(32, 70), (std::pair<double, int64_t>{32, 70}));  // lowest dropped: at once
    // Writing the drop in charge also wrote lastSeen and restarted the 30 s, so two seconds later
    // the file still says 32.
    EXPECT_EQ(step(34, 70), (std::pair<double, int64_t>{32, 70}));
    // A pending lastSeen goes out only with force.
    history.save(t0.adding(34), 60, true);
    EXPECT_EQ(outagesOnDisk(folder)[0].lastSeen, t0.adding(34));
}

// ---- Saving ------------------------------------------------------------------------------

TEST(PowerHistory, SaveKeepsItsPaceButNotForTheOutageLog) {
    TempFolder folder;
    PowerHistory history(folder.path());
    const Date t0 = at("2024-05-10T12:00:00Z");
    history.record(macW(36.0), std::nullopt, t0, 1000);
    history.record(macW(36.0), std::nullopt, t0.adding(10), 1010);
    history.save(t0.adding(10), 60, false);
    ASSERT_EQ(dayOnDisk(folder, "2024-05-10").size(), 1u);
    history.record(macW(36.0), upsReading(90, true), t0.adding(20), 1020);
    // 30 s after the last save the day file has to wait for its 60 s, so it still shows 10 s
    // covered. The new outage goes out in the same call, because the log does not follow that
    // pace.
    history.save(t0.adding(40), 60, false);
    EXPECT_EQ(dayOnDisk(folder, "2024-05-10")[0].covered, 10);
    EXPECT_EQ(outagesOnDisk(folder).size(), 1u);
    history.save(t0.adding(40), 60, true);
    EXPECT_EQ(dayOnDisk(folder, "2024-05-10")[0].covered, 20);
    // A clock that went back lets the save go on.
    history.record(macW(36.0), std::nullopt, t0.adding(30), 1030);
    // The last save was at 40 s, so at 35 s the time elapsed is negative. Waiting for it to reach
    // 60 could block saving for as long as the clock was set back.
    history.save(t0.adding(35), 60, false);
    EXPECT_EQ(dayOnDisk(folder, "2024-05-10")[0].covered, 30);
}

TEST(PowerHistory, SaveKeepsTodayYesterdayAndUnsavedDaysInMemory) {
    TempFolder folder;
    PowerHistory history(folder.path());
    double uptime = 1000;
    for (const char* day : {"2024-05-08", "2024-05-09", "2024-05-10"}) {
        const Date first = at((std::string(day) + "T06:00:00Z").c_str());
        history.record(macW(36.0), std::nullopt, first, uptime);
        history.record(macW(36.0), std::nullopt, first.adding(10), uptime + 10);
        // Uptime moves on by 100 s while the wall clock jumps a day, so the gap between two days
        // is not counted as an interval.
        uptime += 100;
    }
    history.save(at("2024-05-10T08:00:00Z"), 60, true);
    // Change every file behind the history's back: only the days it dropped are read again.
    for (const char* day : {"2024-05-08", "2024-05-09", "2024-05-10"})
        ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{}, folder.path() / "days" / (std::string(day) + ".json")));
    const auto seen = history.buckets(at("2024-05-08T00:00:00Z"), at("2024-05-11T00:00:00Z"));
    // Memory still has the 9th and 10th and does not look at their emptied files. The 8th was let
    // go once saved, so it is read again and comes back empty.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].start, at("2024-05-09T06:00:00Z"));
    EXPECT_EQ(seen[1].start, at("2024-05-10T06:00:00Z"));
}

TEST(PowerHistory, OutagesOlderThanFiveYearsAreDropped) {
    TempFolder folder;
    const Date now = at("2024-05-10T12:00:00Z");
    auto ended = [&](double daysAgo) {
        const Date end = now.adding(-daysAgo * 86400);
        return outage(end.adding(-600), 90, 80, end.adding(-10), end, 85);
    };
    // Still open in the file and last seen 1825.5 days ago. It has to be given an end first, and
    // that end, its lastSeen, lies past the limit of 1825 days.
    const PowerOutage openOld = outage(now.adding(-1826.0 * 86400), 90, 80, now.adding(-1825.5 * 86400));
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerOutage>{openOld, ended(1826), ended(1824)}, folder / "outages.json"));
    PowerHistory history(folder.path());
    // The new reading closes the stale outage and opens another, which also makes the log due for
    // writing. Of the three old ones only the one that ended 1824 days ago is left.
    history.record({}, upsReading(99, true), now, 1000);
    history.save(now, 60, false);
    const auto onDisk = outagesOnDisk(folder);
    ASSERT_EQ(onDisk.size(), 2u);
    EXPECT_EQ(onDisk[0], ended(1824));
    EXPECT_EQ(onDisk[1].start, now);
}

TEST(PowerHistory, ABlockedOutageLogIsMergedBackByStart) {
    TempFolder folder;
    const Date t0 = at("2024-05-10T12:00:00Z");
    // The constructor cannot read the log, so the history starts with an empty list but must
    // remember that the file's contents are unknown.
    fs::create_directories(folder / "outages.json");  // cannot be read, also by root
    PowerHistory history(folder.path());
    history.record({}, upsReading(90, true), t0, 1000);
    history.record({}, upsReading(85, false), t0.adding(60), 1060);
    // The outage stays in memory, and the save leaves the path alone until the log can be read.
    history.save(t0.adding(60), 60, false);
    EXPECT_TRUE(fs::is_directory(folder / "outages.json"));

    fs::remove(folder / "outages.json");
    const PowerOutage older = outage(t0.adding(-86400), 100, 50, t0.adding(-86010), t0.adding(-86000), 60, std::nullopt, "Back-UPS");
    PowerOutage sameStart = history.outages()[0];
    sameStart.lowest = 1;  // the file's copy of the outage memory also has
    const PowerOutage newer = outage(t0.adding(3600), 100, 99, t0.adding(3600), std::nullopt, std::nullopt, std::nullopt, "Back-UPS");
    // The file now has one outage from before, one with the same start as the one in memory, and
    // one from after. The next save must read it and merge, not overwrite it.
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerOutage>{older, sameStart, newer}, folder / "outages.json"));
    history.save(t0.adding(70), 60, false);
    EXPECT_EQ(outagesOnDisk(folder), (std::vector<PowerOutage>{older, history.outages()[1], newer}));
    // For the same start memory wins over the file's 1. Its own value is 90 and not 85, because
    // the reading that ends an outage sets endPercent and does not lower lowest.
    EXPECT_EQ(history.outages()[1].lowest, 90);
}

// ---- Compaction --------------------------------------------------------------------------

TEST(PowerHistory, CompactionAgesAreFractionalDays) {
    struct Case {
        const char* now;
        bool fineCompacted;   // 2024-04-08, 32 days before 2024-05-10
        bool edgeDeleted;     // 2022-05-11, 730 days before
    };
    // At midnight the two days are exactly 32 and 730 days old, and both limits must be exceeded,
    // so nothing happens to them as yet. One second later both are past. Counting whole days would
    // miss that second.
    for (const auto& c : {Case{"2024-05-10T00:00:00Z", false, false}, Case{"2024-05-10T00:00:01Z", true, true}}) {
        SCOPED_TRACE(c.now);
        TempFolder folder;
        const auto days = folder.path() / "days";
        for (const char* key : {"2024-04-08", "2022-05-11", "2022-05-10"})
            ASSERT_TRUE(PowerHistory::write(fineDay(*PowerHistory::dayStart(key)), days / (std::string(key) + ".json")));
        PowerHistory history(folder.path());
        history.compact(at(c.now));
        EXPECT_EQ(dayOnDisk(folder, "2024-04-08").size(), c.fineCompacted ? 24u : 288u);
        EXPECT_EQ(fs::exists(days / "2022-05-11.json"), !c.edgeDeleted);
        if (!c.edgeDeleted) {
            // At exactly 730 days the file is kept, but it is long past 32 and so becomes hourly.
            EXPECT_EQ(dayOnDisk(folder, "2022-05-11").size(), 24u);
        }
        // 731 days old, so it goes in both cases.
        EXPECT_FALSE(fs::exists(days / "2022-05-10.json"));
    }
}

TEST(PowerHistory, CompactionMakesHoursOnceAndLeavesOtherNamesAlone) {
    TempFolder folder;
    const auto days = folder.path() / "days";
    const Date midnight = at("2024-03-31T00:00:00Z");
    ASSERT_TRUE(PowerHistory::write(fineDay(midnight), days / "2024-03-31.json"));
    // None of these is a strict day key followed by .json, so compaction must pass them by, even
    // though two of them name a day old enough to become hourly.
    for (const char* name : {"2024-01-01.json.damaged-1700000000", "notes.txt", "2024-1-1.json"})
        folder.write("days/" + std::string(name), "x");
    PowerHistory history(folder.path());
    const Date now = at("2024-05-10T12:00:00Z");
    history.compact(now);
    const auto hours = dayOnDisk(folder, "2024-03-31");
    ASSERT_EQ(hours.size(), 24u);
    PowerBucket first = covering(midnight, 3600, 3600);
    // Twelve buckets of 1 Wh and 300 s with peaks from 12 to 23 W: the energies and seconds add
    // up, and the peak is the highest one.
    first.mac = Meter{12, 3600, 23};
    EXPECT_EQ(hours[0], first);
    EXPECT_EQ(hours[23].start, midnight.adding(23 * 3600));
    for (const char* name : {"2024-01-01.json.damaged-1700000000", "notes.txt", "2024-1-1.json"})
        EXPECT_EQ(readFile(days / name), "x") << name;

    // This history does not look at the file again...
    ASSERT_TRUE(PowerHistory::write(fineDay(midnight), days / "2024-03-31.json"));
    history.compact(now);
    EXPECT_EQ(dayOnDisk(folder, "2024-03-31").size(), 288u);
    // ...and a new one leaves an hourly file as it is.
    ASSERT_TRUE(PowerHistory::write(hours, days / "2024-03-31.json"));
    struct stat before {};
    ASSERT_EQ(::stat((days / "2024-03-31.json").c_str(), &before), 0);
    PowerHistory again(folder.path());
    again.compact(now);
    struct stat after {};
    ASSERT_EQ(::stat((days / "2024-03-31.json").c_str(), &after), 0);
    // A rewrite that replaces the file would give it a new inode, so the same number shows that
    // the hourly file was not written again.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(PowerHistory, AnUnsavedDayIsCompactedOnlyOnceWritten) {
    TempFolder folder;
    const Date midnight = at("2024-03-31T00:00:00Z");
    ASSERT_TRUE(PowerHistory::write(fineDay(midnight), folder.path() / "days/2024-03-31.json"));
    PowerHistory history(folder.path());
    // The history loads the fine day and adds 10 s to its bucket of 12:00, in memory only.
    history.record(macW(12.0), std::nullopt, midnight.adding(43200), 1000);
    history.record(macW(12.0), std::nullopt, midnight.adding(43210), 1010);
    const Date now = at("2024-05-10T12:00:00Z");
    // The file stays fine for now. Made hourly at this point, it would lack the 10 s, and the fine
    // day in memory would later be saved over it.
    history.compact(now);
    EXPECT_EQ(dayOnDisk(folder, "2024-03-31").size(), 288u);
    history.save(now, 60, false);  // writes the day, then compacts: the first save does at once
    const auto hours = dayOnDisk(folder, "2024-03-31");
    ASSERT_EQ(hours.size(), 24u);
    // The hour from 12:00 has its twelve buckets of 300 s plus the recorded 10 s, so the
    // compaction worked on the file after the save had brought it up to date.
    EXPECT_EQ(hours[12].covered, 3610);
}

TEST(PowerHistory, CoarseGroupsByLength) {
    const Date ten = at("2024-05-10T10:00:00Z");
    PowerBucket a = covering(ten, 300, 300), b = covering(ten.adding(300), 300, 200),
                c = covering(ten.adding(3600), 300, 100);
    a.ups = Meter{5, 300, 70};
    b.ups = Meter{4, 200, 90};
    b.upsEstimated = true;
    c.mac = Meter{1, 100, 40};
    // Both fine buckets of ten o'clock fall into one hour: 300 + 200 s covered, 5 + 4 Wh, and the
    // higher peak of 90 W. One estimated part is enough to mark the hour as estimated.
    PowerBucket tenHour = covering(ten, 3600, 500), elevenHour = covering(ten.adding(3600), 3600, 100);
    tenHour.ups = Meter{9, 500, 90};
    tenHour.upsEstimated = true;
    elevenHour.mac = Meter{1, 100, 40};
    // The input is out of order on purpose: grouping goes by start, and the hours come out sorted.
    EXPECT_EQ(PowerHistory::coarse({c, a, b}, 3600), (std::vector<PowerBucket>{tenHour, elevenHour}));
}

// ---- Readers -----------------------------------------------------------------------------

TEST(PowerHistory, BucketsOfAPeriod) {
    TempFolder folder;
    const Date ten = at("2024-05-10T10:00:00Z");
    std::vector<PowerBucket> day;
    for (int index = 0; index < 6; ++index) day.push_back(covering(ten.adding(300.0 * index), 300, 1.0 + index));
    ASSERT_TRUE(PowerHistory::write(day, folder.path() / "days/2024-05-10.json"));
    // A bucket belongs to the period if its start does, with from included and to excluded. From
    // 10:02 to 10:20 that leaves 10:05, 10:10 and 10:15: the 10:00 one began too early although it
    // overlaps, and the 10:20 one starts at the end.
    const auto found = PowerHistory::buckets(ten.adding(120), ten.adding(1200), folder.path());
    EXPECT_EQ(found, (std::vector<PowerBucket>{day[1], day[2], day[3]}));

    // Unsaved days take the place of their files.
    const std::vector<PowerBucket> memory{covering(ten.adding(600), 300, 42)};
    // The day from memory replaces the file as a whole and is not merged with it, so the six
    // buckets on disk do not show up.
    EXPECT_EQ(PowerHistory::buckets(ten, ten.adding(1200), folder.path(), {{"2024-05-10", memory}}), memory);

    // A period that ends before it begins is simply empty.
    EXPECT_TRUE(PowerHistory::buckets(ten.adding(1200), ten, folder.path()).empty());
}

TEST(PowerHistory, BucketsReachBackFiveYearsAtMost) {
    TempFolder folder;
    const Date to = at("2024-05-10T12:00:00Z");
    const Date bound = to.adding(-PowerHistory::longest);  // 2019-05-12T12:00:00Z
    ASSERT_EQ(PowerHistory::dayKey(bound), "2019-05-12");
    // One bucket starts 300 s before the bound and one right on it, in the same day file, so the
    // cut has to be made within the day and not just by file name.
    const PowerBucket before = covering(bound.adding(-300), 300, 1), atBound = covering(bound, 300, 2),
                      later = covering(to.adding(-86400 * 400.0), 300, 3);
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{before, atBound}, folder.path() / "days/2019-05-12.json"));
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{covering(bound.adding(-86400), 300, 4)},
                                    folder.path() / "days/2019-05-11.json"));
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerBucket>{later}, folder.path() / "days" /
                                                                          (PowerHistory::dayKey(later.start) + ".json")));
    folder.write("days/2020-01-01.json", "damaged");  // read as empty, never moved
    // Six years are asked for, but the start is moved up to five years before the end of the
    // period. The bucket on the bound is still included.
    EXPECT_EQ(PowerHistory::buckets(to.adding(-6 * 365 * 86400.0), to, folder.path()),
              (std::vector<PowerBucket>{atBound, later}));
    EXPECT_TRUE(fs::exists(folder / "days/2020-01-01.json"));
}

TEST(PowerHistory, OutagesOfAPeriod) {
    TempFolder folder;
    const Date now = at("2024-05-10T12:00:00Z");
    const PowerOutage ended = outage(now.adding(-7200), 90, 50, now.adding(-3610), now.adding(-3600), 70, std::nullopt, "U");
    // Last seen 300 s ago, so this open outage counts as lasting until now. The stale one, silent
    // for 660 s, counts as over at its lastSeen.
    const PowerOutage going = outage(now.adding(-1800), 90, 80, now.adding(-300), std::nullopt, std::nullopt, std::nullopt, "U");
    const PowerOutage stale = outage(now.adding(-2400), 90, 80, now.adding(-660), std::nullopt, std::nullopt, std::nullopt, "U");
    ASSERT_TRUE(PowerHistory::write(std::vector<PowerOutage>{ended, going, stale}, folder / "outages.json"));
    auto outages = [&](Date from, Date to) { return PowerHistory::outages(from, to, now, folder.path()); };
    // The outages come back in the order of the file, not by start, and the stale one is returned
    // as stored, still without an end: the assumed end only decides whether it falls into the
    // period.
    EXPECT_EQ(outages(now.adding(-86400), now), (std::vector<PowerOutage>{ended, going, stale}));
    EXPECT_EQ(outages(now.adding(-600), now.adding(86400)), std::vector<PowerOutage>{going});  // stale ended at lastSeen
    EXPECT_EQ(outages(now.adding(-700), now), (std::vector<PowerOutage>{going, stale}));
    EXPECT_EQ(outages(now.adding(-3600), now.adding(-1900)), std::vector<PowerOutage>{stale});  // starts at ended's end
    EXPECT_EQ(outages(now.adding(-9000), now.adding(-7200)), std::vector<PowerOutage>{});  // ends at its start
    folder.write("outages.json", "[");
    EXPECT_TRUE(outages(now.adding(-86400), now).empty());
    // A static reader does not set a damaged log aside, as the history's own loader would, but
    // reports nothing and leaves the file where it is.
    EXPECT_EQ(readFile(folder / "outages.json"), "[");
}

// ---- Demonstration -----------------------------------------------------------------------

TEST(PowerHistory, DemoHistory) {
    const Date now = at("2024-05-10T12:00:00Z");
    for (const bool ups : {true, false}) {
        SCOPED_TRACE(ups ? "with UPS" : "without UPS");
        TempFolder folder;
        PowerHistory::writeDemo(folder.path(), now, ups, "Europe/Berlin");
        std::vector<std::string> keys;
        for (const auto& entry : fs::directory_iterator(folder / "days")) keys.push_back(entry.path().stem().string());
        EXPECT_TRUE(keys.size() == 35 || keys.size() == 36) << keys.size();
        for (const auto& key : keys) {
            const auto day = dayOnDisk(folder, key);
            ASSERT_FALSE(day.empty()) << key;
            const double age = now.since(*PowerHistory::dayStart(key)) / 86400;
            for (const auto& bucket : day) {
                // The demonstration follows the same limit as compaction. Since now is noon, the
                // day that began 32.5 days ago is already hourly and the one of 31.5 days still
                // fine.
                EXPECT_EQ(bucket.length, age > 32 ? 3600 : 300) << key;
                EXPECT_TRUE(bucket.mac);
                // With a UPS the power is metered there, without one at the charger, so just one
                // of the two meters is present.
                EXPECT_EQ(bool(bucket.ups), ups);
                EXPECT_EQ(bool(bucket.charger), !ups);
            }
        }
        const auto outages = outagesOnDisk(folder);
        if (!ups) {
            EXPECT_TRUE(outages.empty());
            continue;
        }
        // An assertion and not an expectation, because the two references below would otherwise
        // reach past the end of the list.
        ASSERT_EQ(outages.size(), 2u);
        const auto& longOne = outages[0];
        const auto& shortOne = outages[1];
        EXPECT_TRUE(longOne.offFrom);
        EXPECT_GE(longOne.lowest, 21);
        EXPECT_LE(longOne.lowest, 26);
        // The duration is optional, so it is dereferenced here. An offFrom and over 5,000 s make
        // this the outage that outlasted the UPS, while the short one below ended with the UPS
        // still running.
        EXPECT_GT(*longOne.duration(), 5000);
        EXPECT_FALSE(shortOne.offFrom);
        EXPECT_TRUE(shortOne.end);
        EXPECT_EQ(shortOne.ups, "Eaton 5E");
    }
}

}  // namespace
}  // namespace norvo
