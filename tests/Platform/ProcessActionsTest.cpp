#include "NorvoCore/Platform/ProcessActions.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/SleepingChild.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using Priority = ProcessActions::Priority;

// A forked child that runs two threads until it is killed and reaped.
class TwoThreadChild {
public:
    TwoThreadChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            for (;;) ::pause();
        }
        for (int i = 0; i < 1000 && threads().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TwoThreadChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    std::vector<int32_t> threads() const { return ProcFS::threadIds(pid_).value_or(std::vector<int32_t>{}); }

private:
    pid_t pid_ = -1;
};

int niceOf(int32_t tid) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

int ioClassOf(int32_t tid) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, tid)) >> 13; }

TEST(ProcessActionsLive, BackgroundReachesEveryThreadAndNormalUndoesIt) {
    const TwoThreadChild child;
    ASSERT_GT(child.pid(), 0);
    const auto threads = child.threads();
    ASSERT_EQ(threads.size(), 2u);
    for (const int32_t tid : threads) ASSERT_EQ(niceOf(tid), 0);

    LinuxProcessActions actions;
    const bool nice = LinuxProcessActions::canRestoreNice();
    EXPECT_EQ(actions.setPriority(child.pid(), Priority::background), 0);
    for (const int32_t tid : threads) {
        EXPECT_EQ(niceOf(tid), nice ? 19 : 0) << tid;
        EXPECT_EQ(ioClassOf(tid), 3) << tid;  // idle
    }
    EXPECT_EQ(actions.setPriority(child.pid(), Priority::normal), 0);
    for (const int32_t tid : threads) {
        EXPECT_EQ(niceOf(tid), 0) << tid;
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
    for (int i = 0; i < 400 && state != 'T'; ++i) {
        state = ProcFS::readStat(child.pid())->state;
        if (state != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state, 'T');
    EXPECT_EQ(actions.signal(child.pid(), ProcessActions::Signal::resume), 0);

    // Never a process group or every process.
    EXPECT_EQ(actions.signal(0, ProcessActions::Signal::kill), EINVAL);
    EXPECT_EQ(actions.signal(-1, ProcessActions::Signal::kill), EINVAL);
    EXPECT_EQ(actions.setPriority(0, Priority::background), EINVAL);
    EXPECT_EQ(ProcessActions::name(ProcessActions::Signal::resume), "SIGCONT");
    EXPECT_EQ(ProcessActions::name(ProcessActions::Signal::stop), "SIGSTOP");
}

TEST(ProcessActionsLive, AGoneProcessIsNoSuchProcess) {
    pid_t gone = 0;
    {
        const testing::SleepingChild child;
        gone = child.pid();
    }
    LinuxProcessActions actions;
    EXPECT_EQ(actions.signal(gone, ProcessActions::Signal::probe), ESRCH);
    EXPECT_EQ(actions.setPriority(gone, Priority::normal), ESRCH);
}

}  // namespace
}  // namespace norvo
