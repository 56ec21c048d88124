/*
 * Checks how simulators are shut down or killed, how the way to quit an app is chosen, and how a
 * process's exit is awaited. Shutdown runs a shell script that takes the place of xcrun under a
 * temporary tool root, and the script is replaced between calls. The force-stop tests feed a
 * process table from a fake source and pass a manual clock, so their waiting costs no real time.
 * Kills go to a recorder, except in one test that signals real children.
 */
#include "NorvoCore/Workload/Simulators.hpp"

#include "NorvoCore/Workload/QuitPlan.hpp"
#include "NorvoCore/Workload/QuitWatch.hpp"
#include "tests/support/FakeProcessSource.hpp"
#include "tests/support/RecordingProcessActions.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/WaitingChild.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <unordered_set>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeProcessSource;
using testing::RecordingProcessActions;
using testing::ScopedEnv;
using testing::SleepingChild;
using testing::TempFolder;
using testing::writeTool;

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The order matters: the first call must come before any writeTool, while the tool root holds no
// xcrun. Each later writeTool replaces the script for the call after it.
TEST(Simulators, ShutDownAllReportsEachOutcome) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const auto shutDown = [] {
        const auto result = Simulators::shutDownAll(5);
        return std::pair{result.ok, result.message};
    };
    EXPECT_EQ(shutDown(), std::pair(false, std::string("xcrun not available: No such file or directory")));

    // Put in front of a script, this exits with 9 unless the arguments are exactly "simctl
    // shutdown all", so a wrong command line fails the expectation that follows.
    const std::string check = "[ \"$*\" = 'simctl shutdown all' ] || exit 9\n";
    writeTool(folder / "tools", "/usr/bin/xcrun", check + "echo 'No devices are booted.'");
    EXPECT_EQ(shutDown(), std::pair(true, std::string("simctl shutdown all: done")));

    // Standard output begins with a newline and two spaces, then 300 times "o". The message holds
    // 200 of them, so blanks are trimmed before the cut to 200 characters; cutting first would
    // leave 197. Nothing from standard error fits after that.
    writeTool(folder / "tools", "/usr/bin/xcrun",
              check + "printf '\\n  '; head -c 300 /dev/zero | tr '\\0' o\nhead -c 200 /dev/zero | tr '\\0' e >&2; exit 1");
    EXPECT_EQ(shutDown(), std::pair(false, "simctl shutdown all failed: " + std::string(200, 'o')));

    writeTool(folder / "tools", "/usr/bin/xcrun", check + "echo out; echo err >&2; exit 2");
    EXPECT_EQ(shutDown(), std::pair(false, std::string("simctl shutdown all failed: out\nerr")));

    // With exec the sleep replaces the shell, so ending the tool's process ends the sleep too.
    writeTool(folder / "tools", "/usr/bin/xcrun", "exec sleep 30");
    const auto began = std::chrono::steady_clock::now();
    // The fraction shows that the message gives whole seconds, rounded down: 1.7 is reported as "1
    // s".
    const auto late = Simulators::shutDownAll(1.7);
    EXPECT_LT(since(began), 15);  // one that waited for the tool would take its 30 s
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message, "simctl shutdown all did not finish in 1 s; a restart frees a hung simulator");
}

// What a force stop needs. The folder and source come before the table because its initializer
// uses them, and members are built in declaration order. The table has a manual clock of its own,
// so time that passes on `clock` does not pass for the table.
struct FakeTable {
    TempFolder folder;
    std::shared_ptr<FakeProcessSource> source = std::make_shared<FakeProcessSource>();
    ProcessTable table{source, std::make_shared<ManualClock>(), folder.path()};
    ManualClock clock;
    RecordingProcessActions actions;
};

TEST(Simulators, ForceStopWithNothingFoundReturnsAtOnce) {
    FakeTable fake;
    fake.source->addProgram(10, "zsh", "/bin/zsh");
    const double before = fake.clock.uptime();
    const auto result = Simulators::forceStopDevices(10, fake.clock, fake.table, fake.actions);
    EXPECT_EQ(result.killed, 0);
    EXPECT_EQ(result.left, 0);
    // An unmoved clock shows that the wait of 10 seconds was skipped, not just cut short.
    EXPECT_EQ(fake.clock.uptime(), before);
    EXPECT_TRUE(fake.actions.calls.empty());
}

TEST(Simulators, ForceStopKillsTheSimulatorsLaunchdFirstAndWatchesUntilTheWait) {
    FakeTable fake;
    const std::string runtime = "/Library/Developer/CoreSimulator/Volumes/iOS/RuntimeRoot/";
    fake.source->addProgram(30, "SpringBoard", runtime + "System/SpringBoard");
    fake.source->addProgram(40, "launchd_sim", runtime + "sbin/launchd_sim");
    fake.source->addProgram(20, "backboardd", runtime + "usr/backboardd");
    // Same name and path as pid 40 but another user's, so it must be left out; pid 60 is this
    // user's but runs from outside the runtime folder.
    fake.source->add(50, 1, ::getuid() + 1, "launchd_sim", 1000, runtime + "sbin/launchd_sim", runtime + "sbin/launchd_sim");
    fake.source->addProgram(60, "zsh", "/bin/zsh");

    // The programs were added as 30, 40, 20, yet the list comes back in ascending order. The kills
    // below keep that order except that launchd_sim, pid 40, moves to the front.
    EXPECT_EQ(Simulators::devicePids(fake.table.read(2), ::getuid()), (std::vector<int32_t>{20, 30, 40}));
    const double before = fake.clock.uptime();
    const auto result = Simulators::forceStopDevices(2, fake.clock, fake.table, fake.actions);
    EXPECT_EQ(fake.actions.calls, (std::vector<std::string>{"SIGKILL 40", "SIGKILL 20", "SIGKILL 30"}));
    EXPECT_EQ(result.killed, 3);
    EXPECT_EQ(result.left, 3);  // the fake table keeps them
    // The processes never leave the table, so the watch runs its full 2 seconds of manual time;
    // the upper bound allows one last step of up to half a second.
    EXPECT_GE(fake.clock.uptime() - before, 2);
    EXPECT_LE(fake.clock.uptime() - before, 2.5);
}

// The table read names real children of this test: the kill goes only to the one that is
// still the process the table saw.
TEST(Simulators, ForceStopKillsOnlyTheProcessesTheTableSaw) {
    using testing::WaitingChild;
    FakeTable fake;
    const std::string runtime = "/Library/Developer/CoreSimulator/Volumes/iOS/RuntimeRoot/";
    const WaitingChild ours(WaitingChild::User::own);
    const WaitingChild later(WaitingChild::User::own);
    ASSERT_GT(ours.pid(), 0);
    ASSERT_GT(later.pid(), 0);
    fake.source->addProgram(ours.pid(), "launchd_sim", runtime + "sbin/launchd_sim", 1, ours.startSeconds());
    // The table saw another process on this pid, which started earlier.
    fake.source->addProgram(later.pid(), "SpringBoard", runtime + "System/SpringBoard", 1, later.startSeconds() - 5);
    // Another user's process on a pid the table gave to this user, with its own start time:
    // only the owner check stands between it and the kill. It is stopped, and must stay so.
    std::optional<WaitingChild> other;
    if (testing::canMakeOtherUsersProcess()) {
        other.emplace(WaitingChild::User::other);
        ASSERT_GT(other->pid(), 0);
        ASSERT_TRUE(other->stop());
        fake.source->addProgram(other->pid(), "backboardd", runtime + "usr/backboardd", 1, other->startSeconds());
    }

    LinuxProcessActions actions;
    const auto result = Simulators::forceStopDevices(1, fake.clock, fake.table, actions);
    // The count covers each process the table listed, also `later` and `other`, which the checks
    // below find still there.
    EXPECT_EQ(result.killed, other ? 3 : 2);
    EXPECT_TRUE(testing::processGone(ours.pid(), 60));
    EXPECT_FALSE(testing::processGone(later.pid(), 0));
    if (!other) GTEST_SKIP() << "another user's process needs root to make; only this user's cases ran";
    // SIGKILL ends even a stopped process, so a state that is still 'T' shows that no kill
    // arrived.
    EXPECT_EQ(other->state(), 'T');
}

TEST(QuitPlan, OnlyTheSimulatorAppIsShutDownThroughItsSimulators) {
    const std::string simulator = "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app";
    EXPECT_EQ(QuitPlan::forBundle(simulator), QuitPlan::shutDownSimulators);
    // The path is compared as it stands: one trailing slash is enough to make it an ordinary app.
    EXPECT_EQ(QuitPlan::forBundle(simulator + "/"), QuitPlan::terminateApp);
    EXPECT_EQ(QuitPlan::forBundle("/Applications/Safari.app"), QuitPlan::terminateApp);
    // Three entries with one repeated leave two, which needs hashing and equality to agree for
    // equal plans.
    const std::unordered_set<QuitPlan> plans{QuitPlan::terminateApp, QuitPlan::shutDownSimulators,
                                             QuitPlan::forBundle(simulator)};
    EXPECT_EQ(plans.size(), 2u);
}

TEST(QuitWatch, AliveAndWaitingForAnExit) {
    // To kill(2), zero and negative numbers mean process groups, so a bare probe with them could
    // succeed; they must count as not alive.
    EXPECT_FALSE(QuitWatch::isAlive(0));
    EXPECT_FALSE(QuitWatch::isAlive(-5));
    EXPECT_TRUE(QuitWatch::isAlive(::getpid()));
    EXPECT_FALSE(QuitWatch::isAlive(5'000'000));  // above the kernel's largest pid

    ManualClock clock;
    const double before = clock.uptime();
    // A pid that is not alive counts as exited at once, without the clock moving.
    EXPECT_TRUE(QuitWatch::waitExit(0, 10, clock));
    EXPECT_EQ(clock.uptime(), before);
    EXPECT_TRUE(QuitWatch::waitExit(5'000'000, 10, clock));

    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    const auto began = std::chrono::steady_clock::now();
    // No clock is passed here, so this wait runs in real time, which `since` measures.
    EXPECT_FALSE(QuitWatch::waitExit(child.pid(), 0.5));
    EXPECT_GE(since(began), 0.5);
    EXPECT_LT(since(began), 10);  // far below the child's 60 s, however busy the machine
    EXPECT_EQ(QuitWatch::grace, 6);
}

}  // namespace
}  // namespace norvo
