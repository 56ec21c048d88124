/*
 * Runs LinuxProcessActions against real child processes and reads the effect back from the kernel
 * as nice values, I/O classes and process states. A test makes its child, calls signal or
 * setPriority, and compares the answer, which is 0 or an errno value such as ESRCH, EPERM or
 * EINVAL. Where a call is refused on a live child, the child's state is read too, since a refusal
 * must also change nothing. A Seen value carries what the caller knew of the process, and the
 * later tests pair it with wrong starts, wrong names, another user's process and a kernel without
 * pidfd_open.
 */
#include "NorvoCore/Platform/ProcessActions.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/WaitingChild.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace norvo {
namespace {

using Priority = ProcessActions::Priority;

// A forked child that runs two threads until it is killed and reaped.
class TwoThreadChild {
public:
    // The child never leaves this constructor, so it runs no test code and no destructor; the
    // parent returns once both threads are listed, or after a minute, and leaves it to the test to
    // check the count.
    TwoThreadChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            // At nice 0, whatever this test runs at (raising a nice value is always allowed).
            ::setpriority(PRIO_PROCESS, 0, 0);
            // fork copies only the calling thread, so the second one has to be started here, in
            // the child.
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            for (;;) ::pause();
        }
        // Its second thread can wait long for a processor on a busy machine.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (threads().size() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TwoThreadChild() {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // A signal can interrupt the wait; without the retry the killed child would stay behind as
        // a zombie.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    // A list that can't be read counts as no threads, so the constructor's loop just keeps
    // waiting.
    std::vector<int32_t> threads() const { return ProcFS::threadIds(pid_).value_or(std::vector<int32_t>{}); }

private:
    pid_t pid_ = -1;
};

// On Linux a thread id given to PRIO_PROCESS selects that one thread. errno is cleared first
// because -1 is also a valid nice value.
int niceOf(int32_t tid) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The class sits above the low 13 bits that hold the level: idle reads as 3 << 13 = 24576, and
// shifting it back gives 3.
int ioClassOf(int32_t tid) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, tid)) >> 13; }

TEST(ProcessActionsLive, BackgroundReachesEveryThreadAndNormalUndoesIt) {
    const TwoThreadChild child;
    ASSERT_GT(child.pid(), 0);
    const auto threads = child.threads();
    ASSERT_EQ(threads.size(), 2u);
    // The child can't lower its own nice value without the privilege to do so, and the expected
    // values below all start from 0.
    if (niceOf(child.pid()) != 0)
        GTEST_SKIP() << "the test runs at nice " << niceOf(child.pid()) << ", which this user cannot lower to 0";
    for (const int32_t tid : threads) ASSERT_EQ(niceOf(tid), 0);

    LinuxProcessActions actions;
    // Where a raised nice value could not be lowered again, background is expected to leave it at
    // 0 and change the I/O class alone.
    const bool nice = LinuxProcessActions::canRestoreNice();
    EXPECT_EQ(actions.setPriority(child.pid(), Priority::background), 0);
    for (const int32_t tid : threads) {
        EXPECT_EQ(niceOf(tid), nice ? 19 : 0) << tid;
        EXPECT_EQ(ioClassOf(tid), 3) << tid;  // idle
    }
    EXPECT_EQ(actions.setPriority(child.pid(), Priority::normal), 0);
    for (const int32_t tid : threads) {
        EXPECT_EQ(niceOf(tid), 0) << tid;
        // Only leaving the idle class is required; which class a thread returns to is left open.
        EXPECT_NE(ioClassOf(tid), 3) << tid;
    }
}

TEST(ProcessActionsLive, SignalsGoToOnePidByName) {
    const testing::SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    LinuxProcessActions actions;
    EXPECT_EQ(actions.signal(child.pid(), ProcessActions::Signal::probe), 0);
    EXPECT_EQ(actions.signal(child.pid(), ProcessActions::Signal::stop), 0);
    char state = '?';
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A stop signal takes effect some time after kill(2) returns, so the state is polled until it
    // reads T or a minute has passed.
    while (state != 'T' && std::chrono::steady_clock::now() < end) {
        state = ProcFS::readStat(child.pid())->state;
        if (state != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state, 'T');
    EXPECT_EQ(actions.signal(child.pid(), ProcessActions::Signal::resume), 0);

    // Never a process group or every process.
    EXPECT_EQ(actions.signal(0, ProcessActions::Signal::kill), EINVAL);
    EXPECT_EQ(actions.signal(-1, ProcessActions::Signal::kill), EINVAL);
    // To setpriority(2) a pid of 0 means the caller, so passing it on would slow the test itself.
    EXPECT_EQ(actions.setPriority(0, Priority::background), EINVAL);
    EXPECT_EQ(ProcessActions::name(ProcessActions::Signal::resume), "SIGCONT");
    EXPECT_EQ(ProcessActions::name(ProcessActions::Signal::stop), "SIGSTOP");
}

TEST(ProcessActionsLive, AGoneProcessIsNoSuchProcess) {
    pid_t gone = 0;
    {
        // The inner scope ends the child before the calls below, leaving only its old pid.
        const testing::SleepingChild child;
        gone = child.pid();
    }
    LinuxProcessActions actions;
    EXPECT_EQ(actions.signal(gone, ProcessActions::Signal::probe), ESRCH);
    EXPECT_EQ(actions.setPriority(gone, Priority::normal), ESRCH);
}

using testing::WaitingChild;
using Seen = ProcessActions::Seen;
using Signal = ProcessActions::Signal;

// What the caller saw, against a child of ours whose start is `start` microseconds.
struct SeenCase {
    std::string what;
    // A function, because the start is known only once the case's own child is running.
    std::function<Seen(uint64_t start)> seen;
    bool same;  // the child is the process seen
};

TEST(ProcessActionsLive, ActsOnlyOnTheProcessThatWasSeen) {
    // One tick is the finest step a start time from /proc can show. At 100 ticks per second it is
    // 1000000 / 100 = 10000 microseconds.
    const uint64_t tick = 1'000'000 / static_cast<uint64_t>(ProcFS::clockTicksPerSecond());
    // For a start of 5250000 microseconds, second 5 matches and second 6 does not; a record made
    // at 5.25 s fits the process, while one made at 4.25 s must be about an earlier holder of the
    // pid.
    const std::vector<SeenCase> cases{
        {"nothing seen", [](uint64_t) { return Seen{}; }, true},
        {"its start", [](uint64_t start) { return Seen::startedAt(start); }, true},
        {"a tick later", [=](uint64_t start) { return Seen::startedAt(start + tick); }, false},
        {"a tick earlier", [=](uint64_t start) { return Seen::startedAt(start - tick); }, false},
        {"its second", [](uint64_t start) { return Seen::startedInSecond(start / 1'000'000); }, true},
        {"the next second", [](uint64_t start) { return Seen::startedInSecond(start / 1'000'000 + 1); }, false},
        {"a record made at its start",
         [](uint64_t start) { return Seen::startedNoLaterThan(Date::since1970(double(start) / 1e6)); }, true},
        {"a record made a second before it started",
         [](uint64_t start) { return Seen::startedNoLaterThan(Date::since1970(double(start) / 1e6 - 1)); }, false},
        {"its listed path",
         [](uint64_t) { return Seen::named("/Library/CoreSimulator/com.apple.CoreSimulator.CoreSimulatorService"); },
         true},
        {"another name", [](uint64_t) { return Seen::named("launchd_sim"); }, false},
    };
    LinuxProcessActions actions;
    for (const auto& c : cases) {
        // Each case needs a fresh child, since an accepted one ends up idle and stopped.
        const WaitingChild child(WaitingChild::User::own, "com.apple.CoreSimulator.CoreSimulatorService", 3);
        ASSERT_GT(child.pid(), 0) << c.what;
        const Seen seen = c.seen(child.startMicroseconds());
        const int answer = c.same ? 0 : ESRCH;
        EXPECT_EQ(actions.setPriority(child.pid(), Priority::background, seen), answer) << c.what;
        EXPECT_EQ(child.ioClass() == 3, c.same) << c.what;  // idle
        EXPECT_EQ(actions.signal(child.pid(), Signal::stop, seen), answer) << c.what;
        EXPECT_TRUE(child.stoppedWithin(c.same)) << c.what;
        // After an accepted call the nice value depends on canRestoreNice, so it is checked only
        // where nothing may have changed.
        if (!c.same) {
            EXPECT_EQ(child.nice(), 3) << c.what;
        }
    }
}

TEST(ProcessActionsLive, AnotherUsersProcessIsNeverTouched) {
    if (!testing::canMakeOtherUsersProcess()) GTEST_SKIP() << "another user's process needs root to make";
    LinuxProcessActions actions;
    // A running child would show a stop that got through, and a stopped one would show a resume.
    for (const bool stopped : {false, true}) {
        const WaitingChild child(WaitingChild::User::other, {}, 5);
        ASSERT_GT(child.pid(), 0);
        if (stopped) {
            ASSERT_TRUE(child.stop());
        }
        // Even with its own start time: the owner check refuses before anything else.
        const Seen seen = Seen::startedAt(child.startMicroseconds());
        for (const Signal signal : {Signal::probe, Signal::stop, Signal::resume, Signal::terminate, Signal::kill}) {
            EXPECT_EQ(actions.signal(child.pid(), signal, seen), EPERM) << ProcessActions::name(signal);
            EXPECT_EQ(actions.signal(child.pid(), signal), EPERM) << ProcessActions::name(signal);
        }
        EXPECT_EQ(actions.setPriority(child.pid(), Priority::normal, seen), EPERM);
        EXPECT_EQ(actions.setPriority(child.pid(), Priority::background), EPERM);
        EXPECT_EQ(child.state() == 'T', stopped);
        EXPECT_EQ(child.nice(), 5);
        EXPECT_NE(child.ioClass(), 3);
    }
}

// Makes pidfd_open fail with ENOSYS in this process, as on a kernel without pidfds.
bool withoutPidfds() {
    // The filter loads the system call's number. On pidfd_open the jump skips 0 instructions and
    // reaches the ENOSYS return; on any other number it skips 1 and reaches the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without root, the kernel takes a filter only after no_new_privs is set. Neither can be
    // undone, so this must run in a process that is about to end.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    // Makes the call once to prove that the filter is in force.
    return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

// The same rule where the check must read /proc right before kill(2).
TEST(ProcessActionsLive, WithoutPidfdsTheCheckStillComesFirst) {
    const WaitingChild ours(WaitingChild::User::own);
    ASSERT_GT(ours.pid(), 0);
    std::optional<WaitingChild> other;
    // Stays empty without root, and the check on it below then passes by default.
    if (testing::canMakeOtherUsersProcess()) other.emplace(WaitingChild::User::other);
    const uint64_t start = ours.startMicroseconds();
    // Both targets were made before this, outside the filtered process, so the filter binds only
    // the caller.
    const int status = testing::inChildProcess([&] {
        if (!withoutPidfds()) return false;
        LinuxProcessActions actions;
        const Seen later = Seen::startedAt(start + 1'000'000);
        // The refusals are tried while the child still runs; a stop that got through here would be
        // hidden by the accepted one below.
        const bool refused = actions.signal(ours.pid(), Signal::stop, later) == ESRCH &&
                             actions.setPriority(ours.pid(), Priority::background, later) == ESRCH &&
                             (!other || actions.signal(other->pid(), Signal::stop) == EPERM);
        // The true start must still work, or a fallback that refuses everything would pass.
        return refused && actions.signal(ours.pid(), Signal::stop, Seen::startedAt(start)) == 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(ours.stoppedWithin(true));
    EXPECT_NE(ours.ioClass(), 3);
    // Placed late so that the checks on this user's child have already run.
    if (!other) GTEST_SKIP() << "another user's process needs root to make; only this user's cases ran";
    EXPECT_NE(other->state(), 'T');
}

}  // namespace
}  // namespace norvo
