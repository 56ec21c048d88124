/*
 * Covers the watching and ending of a job's process tree. Samples of processor time, disk traffic
 * and output size feed a JobActivity, which adds up how long the job has run and how long it has
 * been silent; a JobClock leaves out the time a job was held. The probe tests use real child
 * processes where the process table matters, a recorder in place of real signals where only the
 * choice of the target counts, and a scripted ps for exact output or failure. Waiting loops are
 * bounded, since children start and stop in their own time.
 */
#include "NorvoCore/Workload/JobProbe.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"
#include "tests/support/RecordingProcessActions.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::RecordingProcessActions;
using testing::ScopedEnv;
using testing::ShellChild;
using testing::SleepingChild;
using testing::TempFolder;
using testing::writeTool;

// Builds a sample with the fields a row does not care about left at zero, unknown output or not
// stopped.
JobActivitySample S(double uptime, uint64_t cpuNanos, uint64_t diskBytes = 0,
                    std::optional<uint64_t> outputBytes = std::nullopt, bool stopped = false) {
    return {uptime, cpuNanos, diskBytes, outputBytes, stopped};
}

TEST(JobActivity, CountsSilenceAndRunningTime) {
    struct Case {
        std::string what;
        std::vector<JobActivitySample> samples;
        double silent;
        double running;
    };
    // Most rows are 30 s apart. A hundredth of that is 300,000,000 ns of processor time, so
    // 200,000,000 is silence and 400,000,000 is activity. For the disk the line is 4096 * 30 =
    // 122,880 bytes, between the 100,000 and 130,000 used here. The interval after a paused sample
    // is left out too, as part of it was spent held.
    const std::vector<Case> cases{
        {"a first sample moves nothing", {S(100, 0)}, 0, 0},
        {"little processor and disk use is silence",
         {S(100, 0, 0, 10), S(130, 200'000'000, 100'000, 10)}, 30, 30},
        {"more processor time than a hundredth is activity", {S(100, 0), S(130, 400'000'000)}, 0, 30},
        {"more disk traffic than 4096 bytes a second is activity", {S(100, 0, 0), S(130, 0, 130'000)}, 0, 30},
        {"falling disk counters are no growth", {S(100, 0, 500'000), S(130, 0, 0)}, 30, 30},
        {"a long gap counts as 120 seconds", {S(100, 0), S(700, 0)}, 120, 120},
        {"silence adds up", {S(100, 0), S(130, 0), S(160, 0)}, 60, 60},
        {"a paused sample moves neither clock, nor does the one after it",
         {S(100, 0), S(130, 0, 0, {}, true), S(160, 0)}, 0, 0},
        {"output appearing at 0 bytes is no change", {S(100, 0), S(130, 0, 0, 0)}, 30, 30},
        {"output growing by one byte is activity", {S(100, 0, 0, 0), S(130, 0, 0, 1)}, 0, 30},
        {"falling processor time (the tree changed) is activity",
         {S(100, 0), S(130, 0), S(160, 9'000'000'000), S(190, 5'000'000'000)}, 0, 90},
        {"time that does not move forward counts nothing", {S(100, 0), S(100, 0), S(90, 0), S(NAN, 0)}, 0, 0},
    };
    for (const Case& c : cases) {
        JobActivity activity;
        // Activity sets the silence back to 0, while running time only grows: in the row with
        // falling processor time 30 s of silence are gone at the end, but all 90 s have counted as
        // running.
        for (const auto& sample : c.samples) activity.add(sample);
        EXPECT_DOUBLE_EQ(activity.silent, c.silent) << c.what;
        EXPECT_DOUBLE_EQ(activity.running, c.running) << c.what;
    }
}

TEST(JobClock, RunningLeavesOutHeldTimeAndNeverGoesBelowZero) {
    JobClock clock(100);
    EXPECT_DOUBLE_EQ(clock.running(160), 60);
    clock.addHeld(15);
    clock.addHeld(5);
    EXPECT_DOUBLE_EQ(clock.running(160), 40);
    // 110 - 100 - 20 would be -10, and a time before the start would be lower still.
    EXPECT_DOUBLE_EQ(clock.running(110), 0);
    EXPECT_DOUBLE_EQ(clock.running(50), 0);

    JobClock shared(0);
    std::vector<std::thread> threads;
    // Four threads add 1000 * 0.5 each, 2000 in all, which leaves 1000 of 3000. A lost update
    // would make the result larger. Halves add up exactly in binary, so the comparison needs no
    // tolerance.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) shared.addHeld(0.5);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_DOUBLE_EQ(shared.running(3000), 1000);
}

// The probe counts the processor time of finished children too.
TEST(JobProbe, TheStatRecordCarriesTheChildrensTicks) {
    // The name may itself hold blanks and brackets, so it ends at the last closing bracket and the
    // fields are counted from there. A parser that stopped at the first one would shift every
    // number.
    const auto stat = ProcFS::parseStat(42, "42 (a (b) c) S 1 42 42 0 -1 4194304 10 0 0 0 7 3 5 2 20 0 1 0 1234 1000 50\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "a (b) c");
    EXPECT_EQ(stat->userTicks, 7u);
    EXPECT_EQ(stat->systemTicks, 3u);
    EXPECT_EQ(stat->childUserTicks, 5u);
    EXPECT_EQ(stat->childSystemTicks, 2u);
    EXPECT_EQ(stat->startTicks, 1234u);
    EXPECT_EQ(stat->residentPages, 50u);
    // A negative count becomes 0; read as unsigned it would turn into a huge time.
    const auto negative = ProcFS::parseStat(42, "42 (a) S 1 42 42 0 -1 0 0 0 0 0 7 3 -5 2 20 0 1 0 1234 1000 50");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->childUserTicks, 0u);
}

TEST(JobProbe, StartTimesAgreeWithProcessKeysAndKillOnlyTheSameProcess) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    const uint64_t start = JobProbe::startTime(child.pid());
    ASSERT_NE(start, 0u);
    // Start times are in microseconds, so dividing by a million gives the seconds that process
    // keys use.
    EXPECT_EQ(start / 1'000'000, ProcFS::startSeconds(child.pid()));
    EXPECT_EQ(JobProbe::startTime(0), 0u);

    // A pid given twice has one entry, and pid 0 gets the start time 0.
    const auto times = JobProbe::startTimes({child.pid(), child.pid(), 0});
    EXPECT_EQ(times, (JobProbe::StartTimes{{child.pid(), start}, {0, 0}}));
    EXPECT_TRUE(JobProbe::anyStill(times));
    // The same pid with another start time stands for a pid that was reused. The pair of zeros
    // must not match either, although 0 is what startTime returns for pid 0.
    EXPECT_FALSE(JobProbe::anyStill({{child.pid(), start + 1}, {0, 0}}));

    // Calls are only recorded, so the child lives on and the later checks still find it.
    RecordingProcessActions actions;
    JobProbe::killIfStill({{child.pid(), start + 1}, {0, 0}}, actions);  // another process, never read
    EXPECT_TRUE(actions.calls.empty());
    JobProbe::killIfStill(times, actions);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"SIGKILL " + std::to_string(child.pid())});
    actions.calls.clear();
    JobProbe::killSurvivors({{child.pid(), start + 1}}, actions);
    EXPECT_TRUE(actions.calls.empty());
    JobProbe::killSurvivors(times, actions);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"SIGKILL " + std::to_string(child.pid())});
}

// Pids 0 and 1 must be refused before anything happens: no signal is recorded, and the manual
// clock has not moved, so there was no wait either.
TEST(JobProbe, EndOfTheFirstProcessesDoesNothing) {
    RecordingProcessActions actions;
    ManualClock clock;
    const double before = clock.uptime();
    JobProbe::end(1, 5, clock, actions);
    JobProbe::end(0, 5, clock, actions);
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_EQ(clock.uptime(), before);
}

TEST(JobProbe, EndKillsATreeThatIgnoresTermination) {
    TempFolder folder;
    // An ignored signal stays ignored in child processes, so both sleeps shrug off TERM just like
    // the shell, and only a kill can end the tree.
    ShellChild job("trap '' TERM; sleep 60 & sleep 60 & wait");
    ASSERT_GT(job.pid(), 0);
    std::vector<int32_t> tree;
    for (int i = 0; i < 6000 && tree.size() < 3; ++i) {  // a minute at most: a busy machine starts them late
        // Wait for the shell and both sleeps; ending the job earlier could miss a child that
        // starts late.
        tree = Processes::treeOf(job.pid()).pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tree.size(), 3u);
    JobProbe::end(job.pid(), 0.3);
    // The kill has gone when `end` returns: the waits only allow for a busy machine.
    EXPECT_TRUE(job.reap(60));
    for (const int32_t pid : tree) EXPECT_TRUE(testing::processGone(pid, 60)) << pid;
}

TEST(JobProbe, SampleReadsTheTreesProcessorTimeAndOutput) {
    TempFolder folder;
    // The shell only waits while its two subshells spin, so the growth in processor time measured
    // below has to come from the children.
    ShellChild busy("(while :; do :; done) & (while :; do :; done) & wait");
    ASSERT_GT(busy.pid(), 0);
    const int output = ::open((folder / "out.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    ASSERT_EQ(::write(output, "12345", 5), 5);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);

    JobProbe::Reading first;
    for (int i = 0; i < 200 && first.tree.size() < 3; ++i) {
        // The file holds 5 bytes and the pipe has no size, so the pipe must add nothing and must
        // not make the sum unknown.
        first = JobProbe::sample(busy.pid(), {output, pipe[0]}, std::set<int32_t>{}, folder.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(first.tree.size(), 3u);
    EXPECT_EQ(first.tree.front(), busy.pid());
    EXPECT_EQ(first.sample.outputBytes, 5u);
    EXPECT_FALSE(first.sample.stopped);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Without any output descriptors the size is unknown, not 0.
    const auto second = JobProbe::sample(busy.pid(), {}, std::nullopt, folder.path());
    EXPECT_GT(second.sample.cpuNanos, first.sample.cpuNanos);
    EXPECT_GT(second.sample.uptime, first.sample.uptime);
    EXPECT_FALSE(second.sample.outputBytes);
    EXPECT_GT(JobProbe::footprint(second.tree), 0u);
    EXPECT_EQ(JobProbe::footprint({}), 0u);
    EXPECT_EQ(JobProbe::fileSize(pipe[0]), std::nullopt);
    EXPECT_EQ(JobProbe::fileSize(-1), std::nullopt);
    ::close(output);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST(JobProbe, AStoppedProcessInThePausedSetHoldsTheJob) {
    TempFolder folder;
    // With exec the sleep takes the place of the shell, so the job is one process and the stop
    // signal reaches all of it.
    ShellChild job("exec sleep 60");
    ASSERT_GT(job.pid(), 0);
    ASSERT_EQ(::kill(job.pid(), SIGSTOP), 0);
    // The stop takes effect some time after kill returns, so wait until the process table shows
    // state T.
    for (int i = 0; i < 200; ++i) {
        const auto stat = ProcFS::readStat(job.pid());
        if (stat && stat->state == 'T') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::set<int32_t> paused{job.pid()};
    EXPECT_TRUE(JobProbe::sample(job.pid(), {}, paused, folder.path()).sample.stopped);
    // Being stopped is not enough: the pid must also be in the paused set.
    EXPECT_FALSE(JobProbe::sample(job.pid(), {}, std::set<int32_t>{}, folder.path()).sample.stopped);
    // Without a guard record or guest jobs nothing is paused.
    EXPECT_FALSE(JobProbe::sample(job.pid(), {}, std::nullopt, folder.path()).sample.stopped);
    ::kill(job.pid(), SIGCONT);
}

TEST(JobProbe, WithoutAProcessTableAnyPausedPidHoldsTheJob) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    writeTool(folder / "tools", "/bin/ps", "exit 1");
    // Pid 7 has no known link to job 4242. Without a table that cannot be checked, so any paused
    // pid counts as holding the job, and the tree shrinks to the root alone.
    const auto reading = JobProbe::sample(4242, {}, std::set<int32_t>{7}, folder.path());
    EXPECT_TRUE(reading.sample.stopped);
    EXPECT_EQ(reading.tree, std::vector<int32_t>{4242});
    EXPECT_FALSE(JobProbe::sample(4242, {}, std::set<int32_t>{}, folder.path()).sample.stopped);
}

TEST(JobProbe, SimulatorUseLooksAtCommandsThenAtTheirArguments) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const std::string udid = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    // Counts the lookups of device names, to show that they are made only when an argument names a
    // device.
    int asked = 0;
    const auto names = [&] {
        ++asked;
        return SimulatorUse::DeviceNames{{udid, "iPhone 15"}};
    };
    const auto ps = [&](const std::string& commands, const std::string& arguments) {
        // The script accepts only the pids 10,11 after -p and answers by the requested format:
        // command names for comm=, argument lists otherwise. The texts pass through printf, which
        // turns their escaped line ends into real ones.
        writeTool(folder / "tools", "/bin/ps",
                  "[ \"$3\" = -p ] && [ \"$4\" = 10,11 ] || exit 2\n"
                  "if [ \"$2\" = comm= ]; then printf '" + commands + "'; else printf '" + arguments + "'; fi");
    };

    // The command is found although it has a path and blanks around it. Its arguments name no
    // device, so the names are not asked for.
    ps("sh\\n  /usr/bin/xcodebuild  \\n", "sh -c make\\nxcodebuild build -scheme App\\n");
    EXPECT_EQ(JobProbe::simulatorUse({10, 11}, names).uses, true);
    EXPECT_TRUE(JobProbe::simulatorUse({10, 11}, names).devices.empty());
    EXPECT_EQ(asked, 0);

    ps("xcodebuild\\n", "xcodebuild test -destination id=" + udid + "\\n");
    const auto use = JobProbe::simulatorUse({10, 11}, names);
    EXPECT_TRUE(use.uses);
    EXPECT_EQ(use.devices, (SimulatorUse::DeviceNames{{udid, "iPhone 15"}}));
    EXPECT_EQ(asked, 1);

    // The command names decide first. Arguments that mention xcodebuild do not count when no
    // process has that command, so the lookup count stays at 1.
    ps("sh\\nmake\\n", "xcodebuild test -destination id=" + udid + "\\n");
    EXPECT_FALSE(JobProbe::simulatorUse({10, 11}, names).uses);
    EXPECT_FALSE(JobProbe::simulatorUse({}, names).uses);
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace norvo
