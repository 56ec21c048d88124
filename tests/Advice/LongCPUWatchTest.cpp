/*
 * Checks how repeated process samples become a report of processes that stay at high CPU. Each
 * call to update passes one list of samples and a time; the watch keeps tracks by key between
 * calls, so results depend on the order and spacing of the updates. The time is an argument, so
 * the tests cover many minutes without waiting.
 */
#include "NorvoCore/Advice/LongCPUWatch.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvo {
namespace {

const Date watchStart = *Date::fromISO8601("2026-03-01T14:00:00Z");

using Input = std::vector<std::pair<std::string, ProcessSample>>;

std::pair<std::string, ProcessSample> proc(int32_t pid, double cpu, std::string name = "cc1plus") {
    ProcessSample sample;
    sample.pid = pid;
    sample.name = std::move(name);
    sample.cpuPercent = cpu;
    sample.category = ProcessCategory::aiTask;
    // The fixed second part of the key makes repeated calls for one pid mean the same process; a
    // test that wants another process must replace the key.
    return {std::to_string(pid) + ":1772373000", sample};
}

TEST(LongCPUWatch, IsReportedFromFiveMinutesOfHighShare) {
    LongCPUWatch watch;
    for (int seconds = 0; seconds <= 298; seconds += 2)
        EXPECT_TRUE(watch.update({proc(7, 95)}, watchStart.adding(seconds)).empty()) << seconds;
    auto report = watch.update({proc(7, 95)}, watchStart.adding(300));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].pid, 7);
    EXPECT_EQ(report[0].name, "cc1plus");
    EXPECT_EQ(report[0].category, ProcessCategory::aiTask);
    EXPECT_EQ(report[0].minutes, 5);
    EXPECT_EQ(report[0].averageCPU, 95.0);
    // 419.9 seconds are 6 full minutes, and the rest is dropped. The long pause since the last
    // update does not end the stretch, because this sample is high too.
    EXPECT_EQ(watch.update({proc(7, 95)}, watchStart.adding(419.9))[0].minutes, 6);
}

TEST(LongCPUWatch, ThresholdAndGaps) {
    LongCPUWatch watch;
    // 80.0 itself counts as high; 79.9 and NaN open no track.
    watch.update({proc(1, 80.0), proc(2, 79.9), proc(3, std::nan(""))}, watchStart);
    EXPECT_TRUE(watch.tracks.contains("1:1772373000"));
    EXPECT_EQ(watch.tracks.size(), 1u);

    // A dip within 15 seconds keeps the track; beyond that it is dropped.
    LongCPUWatch dips;
    dips.update({proc(1, 90)}, watchStart);
    dips.update({proc(1, 50)}, watchStart.adding(10));
    EXPECT_EQ(dips.tracks.size(), 1u);
    // 20 seconds have passed since the last high sample at 0; the low one at 10 did not renew the
    // 15 seconds.
    dips.update({proc(1, 50)}, watchStart.adding(20));
    EXPECT_TRUE(dips.tracks.empty());

    LongCPUWatch exact;
    exact.update({proc(1, 90)}, watchStart);
    exact.update({proc(1, 10)}, watchStart.adding(15));
    EXPECT_EQ(exact.tracks.size(), 1u);
    exact.update({proc(1, 90)}, watchStart.adding(30));
    EXPECT_EQ(exact.tracks.begin()->second.since, watchStart);  // the stretch went on
}

TEST(LongCPUWatch, AverageCountsHighUpdatesOnlyAndRoundsHalfAway) {
    // 85 and 86 around a low update, then 85.5: the low update is left out.
    LongCPUWatch watch;
    watch.update({proc(1, 85), proc(2, 80.25)}, watchStart);
    watch.update({proc(1, 40), proc(2, 80.25)}, watchStart.adding(5));
    watch.update({proc(1, 86), proc(2, 80.25)}, watchStart.adding(10));
    for (int step = 1; step <= 29; ++step) watch.update({proc(1, 85.5), proc(2, 80.25)}, watchStart.adding(10 + step * 10));
    // Pid 1 is low now, but its last high sample was 5 seconds ago, at 300, so it is still
    // reported. Its 31 high samples sum to 2650.5, and 2650.5 / 31 = 85.5; counting the low 40 or
    // 50 would pull the average down.
    const auto report = watch.update({proc(1, 50), proc(2, 80.25)}, watchStart.adding(305));
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].averageCPU, 85.5);
    EXPECT_EQ(report[1].averageCPU, 80.3);  // 802.5 tenths round away from zero
}

TEST(LongCPUWatch, AMissingProcessLosesItsTrack) {
    LongCPUWatch watch;
    watch.update({proc(1, 90), proc(2, 90)}, watchStart);
    // Absence ends a track at once, without the 15 seconds that a low sample gets, so pid 1 starts
    // anew at 10.
    watch.update({proc(2, 90)}, watchStart.adding(5));
    EXPECT_FALSE(watch.tracks.contains("1:1772373000"));
    watch.update({proc(1, 90), proc(2, 90)}, watchStart.adding(10));
    EXPECT_EQ(watch.tracks.at("1:1772373000").since, watchStart.adding(10));
    // A reused pid with another start time is another process.
    auto reused = proc(2, 90);
    reused.first = "2:1772379999";
    watch.update({reused}, watchStart.adding(12));
    EXPECT_EQ(watch.tracks.at("2:1772379999").since, watchStart.adding(12));
    EXPECT_FALSE(watch.tracks.contains("2:1772373000"));
}

TEST(LongCPUWatch, MostMinutesFirstAndEqualMinutesInInputOrder) {
    LongCPUWatch watch;
    watch.update({proc(1, 90)}, watchStart);
    for (int seconds = 10; seconds <= 300; seconds += 10) watch.update({proc(1, 90), proc(2, 90)}, watchStart.adding(seconds));
    for (int seconds = 310; seconds <= 420; seconds += 10)
        watch.update({proc(3, 90), proc(2, 90), proc(1, 90)}, watchStart.adding(seconds));
    // 1 opened at watchStart, 2 at watchStart+10, 3 at watchStart+310.
    for (int seconds = 430; seconds <= 720; seconds += 10)
        watch.update({proc(2, 90), proc(3, 90), proc(1, 90)}, watchStart.adding(seconds));
    // Pid 1 has run for 730 seconds and pid 2 for 720, both 12 full minutes, so the input order of
    // this update decides and not the extra 10 seconds. The loop above passes another order, which
    // must have no effect.
    const auto report = watch.update({proc(3, 90), proc(2, 90), proc(1, 90)}, watchStart.adding(730));
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].pid, 2);  // 12 minutes, equal to pid 1 and earlier in the input
    EXPECT_EQ(report[1].pid, 1);
    EXPECT_EQ(report[0].minutes, 12);
    EXPECT_EQ(report[1].minutes, 12);
    EXPECT_EQ(report[2].pid, 3);
    EXPECT_EQ(report[2].minutes, 7);
}

TEST(LongCPUWatch, TheFirstUpdateReportsNothing) {
    LongCPUWatch watch;
    // Even 400% is not reported, since a track opened now has lasted 0 seconds.
    EXPECT_TRUE(watch.update({proc(1, 100), proc(2, 400)}, watchStart).empty());
    EXPECT_TRUE(LongCPUWatch{}.update({}, watchStart).empty());
}

TEST(LongCPUProcess, Coding) {
    LongCPUProcess process{.pid = 9, .name = "node", .category = ProcessCategory::aiTask, .averageCPU = 91.5,
                           .minutes = 7};
    const auto text = *NorvoStore::encoder().encode(process);
    EXPECT_EQ(text, R"({"averageCPU":91.5,"category":"ai_task","minutes":7,"name":"node","orphaned":false,"pid":9})");
    process.appName = "Xcode";
    process.agentPid = 640;
    EXPECT_EQ(NorvoStore::decoder().decode<LongCPUProcess>(*NorvoStore::encoder().encode(process)), process);
    // A missing orphaned fails the decode rather than counting as false; the next text fails on
    // its category, whose raw name is ai_task.
    EXPECT_FALSE(NorvoStore::decoder().decode<LongCPUProcess>(
        R"({"averageCPU":91.5,"category":"ai_task","minutes":7,"name":"node","pid":9})"));
    EXPECT_FALSE(NorvoStore::decoder().decode<LongCPUProcess>(
        R"({"averageCPU":91.5,"category":"aiTask","minutes":7,"name":"node","orphaned":false,"pid":9})"));
}

}  // namespace
}  // namespace norvo
