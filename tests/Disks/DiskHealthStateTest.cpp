/*
 * Checks when a change in a disk's verdict is told again and what is remembered about the disk in
 * between. The update cases seed state.disks by hand or start empty, pass verdicts to update with
 * a chosen time, and compare the returned events with the state left behind. Both sides matter,
 * because an update that returns no event may still start or end a run of better readings. Time is
 * always an argument, so spans of hours and days need no waiting. The last two cases cover the
 * JSON file: its exact text, the round trip and damaged contents.
 */
#include "NorvoCore/Disks/DiskHealthState.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Counter = DiskVerdict::Counter;
using testing::TempFolder;

// Date::adding takes seconds, so these spans are in seconds too.
constexpr double minute = 60;
constexpr double hour = 3600;
constexpr double day = 86400;
const Date start = Date::since1970(1'740'823'200);  // 2025-03-01T10:00:00Z

// Sets level and steady to the same value, so these cases cannot tell which of the two update
// reads. Passing nullopt as the level makes an unjudged verdict.
DiskVerdict verdict(std::optional<DiskLevel> steady, std::map<Counter, uint64_t> counts = {},
                    std::optional<int64_t> wear = std::nullopt, bool complete = true, std::string id = "hdd:A") {
    DiskVerdict v;
    v.id = std::move(id);
    v.name = "Disk A";
    v.level = steady;
    v.steady = steady;
    v.counts = std::move(counts);
    v.wear = wear;
    v.complete = complete;
    return v;
}

TEST(DiskHealthStateTest, EmptyListChangesNothing) {
    DiskHealthState state;
    // The initializers fill level, counts, wearStep, told and betterSince, in that order; the
    // seeds in the other cases follow it too.
    state.disks["hdd:A"] = {DiskLevel::watch, {{"pending", 1}}, 0, start, std::nullopt};
    const auto before = state;
    EXPECT_TRUE(state.update({}, start).empty());
    // A round without any reading must not forget the disks already known.
    EXPECT_EQ(state, before);
}

TEST(DiskHealthStateTest, FirstSight) {
    DiskHealthState state;
    const auto worn = verdict(DiskLevel::watch, {{Counter::media, 0}}, 85, true, "ssd:S1");
    const auto fine = verdict(DiskLevel::ok, {{Counter::media, 0}}, 10, true, "ssd:S2");
    const auto events = state.update({worn, fine}, start);
    ASSERT_EQ(events.size(), 1u);
    // The event carries the step that was reached, not the reading: wear 85 lies past 80 but short
    // of 90, so 80 is told and remembered.
    EXPECT_EQ(events[0], (DiskHealthEvent{worn, {}, 80}));
    EXPECT_EQ(state.disks.at("ssd:S1"), (DiskHealthState::Disk{DiskLevel::watch, {{"media", 0}}, 80, start, {}}));
    // A healthy disk is remembered without an event, so told stays empty, and wear 10 leaves the
    // step at 0.
    EXPECT_EQ(state.disks.at("ssd:S2"), (DiskHealthState::Disk{DiskLevel::ok, {{"media", 0}}, 0, {}, {}}));

    // The same non-ok verdict a minute later is not told again.
    EXPECT_TRUE(state.update({worn}, start.adding(minute)).empty());
}

TEST(DiskHealthStateTest, FirstSightBelowTheFirstWearStepCrossesNothing) {
    DiskHealthState state;
    const auto events = state.update({verdict(DiskLevel::fail, {{Counter::pending, 3}})}, start);
    ASSERT_EQ(events.size(), 1u);
    // No step reached is nullopt in the event, although the state stores it as 0.
    EXPECT_EQ(events[0].wearCrossed, std::nullopt);
}

TEST(DiskHealthStateTest, UnjudgedVerdictsAreSkipped) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::ok, {{"pending", 0}}, 0, std::nullopt, std::nullopt};
    const auto before = state;
    // One verdict is for a known disk and one for a new disk: the first must not alter its entry,
    // the second must not create one.
    EXPECT_TRUE(state.update({verdict(std::nullopt), verdict(std::nullopt, {}, std::nullopt, true, "hdd:B")}, start)
                    .empty());
    EXPECT_EQ(state, before);
}

TEST(DiskHealthStateTest, CounterGrowthIsRetoldOnlyAfterSixHours) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::fail, {{"pending", 0}}, 0, start, std::nullopt};
    const auto grown = verdict(DiskLevel::fail, {{Counter::pending, 2}});

    // The growth from 0 to 2 is held back because the disk was told about only an hour ago.
    EXPECT_TRUE(state.update({grown}, start.adding(hour)).empty());
    EXPECT_EQ(state.disks.at("hdd:A").counts.at("pending"), 0u);  // still measured from the old value

    // One second short of the interval is still too early.
    const Date later = start.adding(DiskHealthState::countersEvery - 1);
    EXPECT_TRUE(state.update({grown}, later).empty());

    // The limit is inclusive: exactly countersEvery after told, the whole growth since the
    // remembered value is reported at once, here 0 to 2. Had the two silent updates stored the 2,
    // nothing would be left to report.
    const Date due = start.adding(DiskHealthState::countersEvery);
    const auto events = state.update({grown}, due);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].grown, (std::vector<DiskHealthEvent::Change>{{Counter::pending, 0, 2}}));
    EXPECT_EQ(events[0].wearCrossed, std::nullopt);
    EXPECT_EQ(state.disks.at("hdd:A").counts.at("pending"), 2u);
    // The next interval is measured from this event.
    EXPECT_EQ(state.disks.at("hdd:A").told, due);
}

TEST(DiskHealthStateTest, GrowthListsCountersInOrderAndIgnoresNewOnes) {
    DiskHealthState state;
    // With no told date there is no earlier event to wait for, so growth is reported on the first
    // update.
    state.disks["hdd:A"] = {DiskLevel::fail, {{"uncorrectable", 1}, {"reallocated", 2}}, 0, std::nullopt, {}};
    const auto reading =
        verdict(DiskLevel::fail, {{Counter::reallocated, 5}, {Counter::pending, 9}, {Counter::uncorrectable, 4}});
    const auto events = state.update({reading}, start);
    ASSERT_EQ(events.size(), 1u);
    // The pending counter has no remembered value to compare with, so its 9 is not growth; it is
    // only stored, as the basis for later readings.
    EXPECT_EQ(events[0].grown, (std::vector<DiskHealthEvent::Change>{{Counter::reallocated, 2, 5},
                                                                     {Counter::uncorrectable, 1, 4}}));
    EXPECT_EQ(state.disks.at("hdd:A").counts,
              (std::map<std::string, uint64_t>{{"pending", 9}, {"reallocated", 5}, {"uncorrectable", 4}}));
}

TEST(DiskHealthStateTest, WorseLevelAndWearStepAreToldAtOnce) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::watch, {}, 0, start, std::nullopt};
    // Ten minutes after the last event is far below the six hours that counter growth waits for; a
    // worse level does not wait.
    auto events = state.update({verdict(DiskLevel::fail)}, start.adding(10 * minute));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].grown.empty());
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::fail);

    // The same holds for wear: the level and counter are unchanged, and going from step 80 to 90
    // is enough for an event after one minute.
    state.disks["ssd:S"] = {DiskLevel::watch, {{"media", 0}}, 80, start, std::nullopt};
    events = state.update({verdict(DiskLevel::watch, {{Counter::media, 0}}, 90, true, "ssd:S")}, start.adding(minute));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wearCrossed, 90);
    EXPECT_TRUE(events[0].grown.empty());
    EXPECT_EQ(state.disks.at("ssd:S").wearStep, 90);
}

TEST(DiskHealthStateTest, LevelIsLoweredAfterSevenDaysOfBetterReadings) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::fail, {}, 0, start, std::nullopt};
    const auto better = verdict(DiskLevel::ok);
    // The run starts at the first better reading, not at the time last told, and the hourly
    // readings that follow must not move betterSince.
    const Date first = start.adding(hour);
    for (double t = 0; t < DiskHealthState::betterAfter; t += hour) {
        EXPECT_TRUE(state.update({better}, first.adding(t)).empty());
        EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::fail);
        EXPECT_EQ(state.disks.at("hdd:A").betterSince, first);
    }
    // At exactly betterAfter the level drops to ok. The improvement yields no event, and
    // betterSince is cleared because the state now matches the reading.
    EXPECT_TRUE(state.update({better}, first.adding(DiskHealthState::betterAfter)).empty());
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::ok);
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, std::nullopt);
}

TEST(DiskHealthStateTest, AWorseReadingBreaksTheRun) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::fail, {}, 0, start, std::nullopt};
    state.update({verdict(DiskLevel::ok)}, start);
    // The reading only equals the remembered fail level, yet that is enough to end the run.
    state.update({verdict(DiskLevel::fail)}, start.adding(3 * day));
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, std::nullopt);
    const Date again = start.adding(4 * day);
    state.update({verdict(DiskLevel::ok)}, again);
    state.update({verdict(DiskLevel::ok)}, start.adding(8 * day));  // 8 days after the first, 4 after the restart
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::fail);
    state.update({verdict(DiskLevel::ok)}, again.adding(DiskHealthState::betterAfter));
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::ok);
}

TEST(DiskHealthStateTest, IncompleteReadingsNeitherStartNorBreakNorEndTheRun) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::fail, {}, 0, start, std::nullopt};
    const auto incomplete = verdict(DiskLevel::ok, {}, std::nullopt, false);
    // An incomplete reading that looks better is no evidence of recovery, so it must not start the
    // run.
    state.update({incomplete}, start);
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, std::nullopt);
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::fail);

    state.update({verdict(DiskLevel::ok)}, start.adding(hour));
    state.update({incomplete}, start.adding(2 * hour));
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, start.adding(hour));
    // The run is now long enough, but an incomplete reading may not complete it; the complete one
    // at the same moment does.
    state.update({incomplete}, start.adding(hour + DiskHealthState::betterAfter));
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::fail);
    state.update({verdict(DiskLevel::ok)}, start.adding(hour + DiskHealthState::betterAfter));
    EXPECT_EQ(state.disks.at("hdd:A").level, DiskLevel::ok);
}

TEST(DiskHealthStateTest, LowerCountersCountAsBetterAndGoDownAfterSevenDays) {
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::watch, {{"reallocated", 8}}, 0, start, std::nullopt};
    // The level stays at watch, so the drop from 8 to 5 alone makes this reading better. The
    // remembered 8 is kept until the run has lasted its full time.
    const auto fewer = verdict(DiskLevel::watch, {{Counter::reallocated, 5}});
    EXPECT_TRUE(state.update({fewer}, start.adding(hour)).empty());
    EXPECT_EQ(state.disks.at("hdd:A").counts.at("reallocated"), 8u);
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, start.adding(hour));
    state.update({fewer}, start.adding(hour + DiskHealthState::betterAfter));
    EXPECT_EQ(state.disks.at("hdd:A").counts.at("reallocated"), 5u);
    EXPECT_EQ(state.disks.at("hdd:A").betterSince, std::nullopt);
}

TEST(DiskHealthStateTest, SavesAndLoadsTheFile) {
    TempFolder store;
    DiskHealthState state;
    state.disks["hdd:A"] = {DiskLevel::fail, {{"pending", 2}}, 0, start, std::nullopt};
    state.disks["ssd:S"] = {DiskLevel::watch, {{"media", 0}}, 80, std::nullopt, start.adding(day)};
    state.save(DiskHealthState::file, store.path());
    // Pins the text on disk: keys are sorted, dates are ISO text in UTC, and an empty told or
    // betterSince is left out rather than written as null.
    EXPECT_EQ(readFile(store / "disk-health.json"),
              R"({"disks":{"hdd:A":{"counts":{"pending":2},"level":"fail","told":"2025-03-01T10:00:00Z","wearStep":0},)"
              R"("ssd:S":{"betterSince":"2025-03-02T10:00:00Z","counts":{"media":0},"level":"watch","wearStep":80}}})");
    EXPECT_EQ(DiskHealthState::load(DiskHealthState::file, store.path()), state);
    // The two file names are kept apart: what was saved under one is not seen under the other.
    EXPECT_TRUE(DiskHealthState::load(DiskHealthState::appFile, store.path()).disks.empty());

    // The folder does not exist yet, so save has to create it. The literal name in the load pins
    // the value of appFile.
    state.save(DiskHealthState::appFile, store.path() / "new");
    EXPECT_EQ(DiskHealthState::load("disk-health-mac.json", store.path() / "new"), state);
}

TEST(DiskHealthStateTest, DamagedFilesLoadEmpty) {
    TempFolder store;
    // In order: no text, no disks key, a date given as a number, an unknown level, a negative
    // count, and missing counts. A single bad field makes the whole load empty.
    const char* texts[] = {
        "",
        "{}",
        R"({"disks":{"hdd:A":{"counts":{},"level":"ok","wearStep":0,"told":1740823200}}})",
        R"({"disks":{"hdd:A":{"counts":{},"level":"bad","wearStep":0}}})",
        R"({"disks":{"hdd:A":{"counts":{"pending":-1},"level":"ok","wearStep":0}}})",
        R"({"disks":{"hdd:A":{"level":"ok","wearStep":0}}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        store.write("disk-health.json", text);
        EXPECT_TRUE(DiskHealthState::load(DiskHealthState::file, store.path()).disks.empty());
    }
    // The same entry without a defect loads, which shows that told and betterSince may be absent
    // and that the texts above fail for their own faults.
    store.write("disk-health.json", R"({"disks":{"hdd:A":{"counts":{},"level":"ok","wearStep":0}}})");
    EXPECT_EQ(DiskHealthState::load(DiskHealthState::file, store.path()).disks.size(), 1u);
}

}  // namespace
}  // namespace norvo
