/*
 * Runs the overload guard's orders against real child processes and reads the effect back from
 * their state. A guard call returns a step holding lists of pids, OverloadGuard::apply carries it
 * out, and the tests then poll, because a signal may take a moment to show. The first two tests
 * stop and continue a small shell tree, once with hand-made steps and once with steps the guard
 * decided itself. The last one crosses several ways of giving processes back with several holders
 * of a recorded pid, to show that a reused or foreign pid is left alone.
 */
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/WaitingChild.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. Passing it on gives the shell our environment,
// including the PATH it needs to find sleep.
extern char** environ;

namespace norvo {
namespace {

// A shell of ours with one sleeping child: a small process tree.
class ShellTree {
public:
    // The shell runs sleep in the background and stays alive in wait, which gives two processes
    // with a known parent link.
    ShellTree() {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("sleep 60 & wait"), nullptr};
        // posix_spawnp returns an error number instead of setting errno. Resetting shell_ to 0
        // makes the destructor do nothing, and the tests' checks for positive pids fail.
        if (::posix_spawnp(&shell_, "sh", nullptr, nullptr, argv, environ) != 0) {
            shell_ = 0;
            return;
        }
        // The child's pid is known only to the shell, so the process list is searched for up to
        // about five seconds. The name is compared too, because a forked child still carries the
        // shell's name until it has started sleep.
        for (int i = 0; i < 1000 && sleeper_ == 0; ++i) {
            for (const int32_t pid : ProcFS::pids())
                if (const auto stat = ProcFS::readStat(pid); stat && stat->ppid == shell_ && stat->name == "sleep")
                    sleeper_ = pid;
            if (sleeper_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ShellTree() {
        // The check for a positive pid matters, since kill with pid 0 would signal the test's own
        // process group.
        if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
        if (shell_ <= 0) return;
        ::kill(shell_, SIGKILL);
        ::kill(shell_, SIGCONT);
        // Collects the ended shell so that no zombie stays behind, and tries again when a signal
        // interrupts the wait. The sleeper is the shell's child, so it can't be waited for here.
        while (::waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<int32_t> pids() const { return {shell_, sleeper_}; }

private:
    pid_t shell_ = 0;
    int32_t sleeper_ = 0;
};

// Waits up to two seconds for the state to be (or not to be) "T", stopped.
bool stoppedWithin(int32_t pid, bool stopped) {
    for (int i = 0; i < 400; ++i) {
        const auto stat = ProcFS::readStat(pid);
        // A process that can't be read matches neither wish, so one that has gone gives false
        // whichever state was asked for.
        if (stat && (stat->state == 'T') == stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(OverloadGuardLive, APausedTreeStopsAndRunsAgainAfterItsResume) {
    const ShellTree tree;
    const auto pids = tree.pids();
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);

    OverloadGuard::Step pause;
    // The step is filled by hand, so this test covers carrying out orders without the guard's
    // decisions.
    pause.pause = pids;
    OverloadGuard::apply(pause);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;

    OverloadGuard::Step resume;
    resume.resume = pids;
    OverloadGuard::apply(resume);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, false)) << pid;
}

// The shell and its sleep child fed to steps as AI tasks, then the step's orders applied.
TEST(OverloadGuardLive, MemoryDangerStopsATreeOfOursAndSafeSwappingContinuesIt) {
    const ShellTree tree;
    const auto pids = tree.pids();
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    // Pids and parent links are the real ones, while memory and category are made up to make the
    // tree worth stopping.
    const auto task = [](int32_t pid, int32_t ppid, std::string name) {
        ProcessSample sample;
        sample.pid = pid;
        sample.ppid = ppid;
        sample.name = std::move(name);
        sample.memoryBytes = 1ull << 30;  // as if each held a gibibyte
        sample.category = ProcessCategory::aiTask;
        return sample;
    };
    const std::vector<ProcessSample> tasks{task(pids[0], ::getpid(), "sh"), task(pids[1], pids[0], "sleep")};
    // Real times: the guard continues only processes that started before it stopped them.
    const double start = SystemClock::shared().now().secondsSince1970;
    // Moves the guard's clock by the given seconds without sleeping, so 50 s of its time pass in a
    // moment.
    const auto stepAt = [&](OverloadGuard& guard, double seconds, std::string_view pressure, double swapOuts) {
        return guard.step(LoadLevel::ok, pressure, swapOuts, tasks, true, 0, 0, false, {}, {}, std::set<int32_t>{},
                          Date::since1970(start + seconds));
    };

    OverloadGuard guard;
    OverloadGuard::apply(stepAt(guard, 0, "critical", 0));
    // The stop order is expected from this second critical reading, 15 s after the first.
    const auto stop = stepAt(guard, 15, "critical", 0);
    // The order lists pids in ascending order. Pid numbers can wrap around, so the shell's may be
    // the larger one, and min and max cover both cases.
    EXPECT_EQ(stop.pause, (std::vector<int32_t>{std::min(pids[0], pids[1]), std::max(pids[0], pids[1])}));
    OverloadGuard::apply(stop);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;

    // Pressure is normal again, but only 5 s after the stop, so the tree has to stay stopped. At
    // 50 s it is continued, even though the swap-out value is still 10 and not zero.
    OverloadGuard::apply(stepAt(guard, 20, "normal", 10));
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;
    const auto resume = stepAt(guard, 50, "normal", 10);
    EXPECT_EQ(resume.resume, stop.pause);
    OverloadGuard::apply(resume);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, false)) << pid;
    EXPECT_TRUE(guard.paused.empty());
}

// ---- Pids the record kept, which other processes may hold by now ------------------------

using testing::WaitingChild;

// What holds the pid that the guard record names, and when the record was made.
struct Holder {
    std::string what;
    WaitingChild::User user;
    // With 1 the process already existed when the record was made. With -5 it started five seconds
    // after the record, so it can't be the one that was meant.
    double recordAfterStart;  // seconds from the holder's start to the record's times
    bool isTheGuards;         // the process the record meant: it is given back
};

// The second row shows why the start time alone is not enough: that process is old enough but
// belongs to another user.
const std::vector<Holder> holders{
    {"the guard's own process", WaitingChild::User::own, 1, true},
    {"another user's process started before the record", WaitingChild::User::other, 1, false},
    {"another user's process that took the pid over", WaitingChild::User::other, -5, false},
    {"a later process of ours that took the pid over", WaitingChild::User::own, -5, false},
};

// The ways the guard gives back what the record holds: each returns whether it restores
// priorities too.
struct GiveBack {
    std::string what;
    // The guard is passed by value, so a run changes its own copy and not the caller's record.
    std::function<bool(OverloadGuard guard, int32_t pid, Date later, const std::filesystem::path& store)> run;
};

ProcessSample aiTask(int32_t pid) {
    ProcessSample sample;
    sample.pid = pid;
    sample.ppid = 1;
    sample.category = ProcessCategory::aiTask;
    return sample;
}

const std::vector<GiveBack> giveBacks{
    {"undoAll",
     [](OverloadGuard guard, int32_t, Date, const std::filesystem::path& store) {
         // The record is saved first because undoAll works with the store as well as with the
         // guard it is given.
         guard.save(store);
         OverloadGuard::undoAll(guard, ProcessActions::system(), store);
         return true;
     }},
    {"a step with the guard switched off",
     [](OverloadGuard guard, int32_t pid, Date later, const std::filesystem::path& store) {
         // The false after the task list switches the guard off; the memory test above passes true
         // there. The step names the pid for every holder, wrong ones included, so the refusal to
         // touch a stranger shows only once the step is applied.
         const auto step = guard.step(LoadLevel::ok, "normal", 0, {aiTask(pid)}, false, 0, 0, false, {}, {},
                                      std::set<int32_t>{}, later, {}, store);
         EXPECT_EQ(step.restore, std::vector<int32_t>{pid});
         EXPECT_EQ(step.resume, std::vector<int32_t>{pid});
         OverloadGuard::apply(step);
         return true;
     }},
    {"the owner's resume",
     [](OverloadGuard guard, int32_t pid, Date later, const std::filesystem::path&) {
         // The owner's resume continues the process but leaves its priority lowered, hence the
         // false.
         const auto step = guard.resumeByOwner(pid, later);
         EXPECT_EQ(step.resume, std::vector<int32_t>{pid});
         OverloadGuard::apply(step);
         return false;
     }},
};

TEST(OverloadGuardLive, OnlyTheProcessTheRecordMeantIsContinuedAndGivenItsPriorityBack) {
    const bool root = testing::canMakeOtherUsersProcess();
    // Lowering a nice value needs a privilege on Linux. Without it the child stays at 5 even when
    // the guard gives it back.
    const int restoredNice = LinuxProcessActions::canRestoreNice() ? 0 : 5;
    for (const auto& giveBack : giveBacks) {
        for (const auto& holder : holders) {
            if (holder.user == WaitingChild::User::other && !root) continue;  // said below
            const std::string what = giveBack.what + ": " + holder.what;
            const testing::TempFolder store;
            const WaitingChild child(holder.user, {}, 5);
            ASSERT_GT(child.pid(), 0) << what;
            ASSERT_TRUE(child.stop()) << what;
            // Converts the start from microseconds and shifts it: a start at 1000.25 s gives a
            // record time of 1001.25 s with 1 and 995.25 s with -5.
            const Date recorded = Date::since1970(double(child.startMicroseconds()) / 1e6 + holder.recordAfterStart);

            OverloadGuard guard;  // as a step left it: the pid demoted and its tree stopped
            guard.slowing = true;
            guard.slowingSince = recorded;
            guard.demoted = {child.pid()};
            guard.demotedAt = std::map<int32_t, Date>{{child.pid(), recorded}};
            guard.paused = {OverloadGuard::Paused(child.pid(), "task", {child.pid()}, 1ull << 30, recorded)};
            const bool restores = giveBack.run(guard, child.pid(), recorded.adding(10), store.path());

            // The right process must be running again, while a wrong holder must still be stopped,
            // as the test itself left it.
            EXPECT_TRUE(child.stoppedWithin(!holder.isTheGuards)) << what;
            // The nice value changes only if the holder is the right one and this way of giving
            // back restores priorities; otherwise the 5 it was started with remains.
            EXPECT_EQ(child.nice(), holder.isTheGuards && restores ? restoredNice : 5) << what;
        }
    }
    // Skipping at the end instead of the start lets this user's own cases run and fail without
    // root too.
    if (!root) GTEST_SKIP() << "another user's process needs root to make; only this user's cases ran";
}

}  // namespace
}  // namespace norvo
