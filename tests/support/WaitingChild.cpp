/*
 * Forks a child that sets its name, nice value and user, reports over a pipe and then pauses. The
 * constructor blocks on that report, so a nonzero pid means the setup has succeeded. The other
 * methods look at the child through /proc and system calls or stop it, and the destructor kills
 * and reaps it.
 */
#include "tests/support/WaitingChild.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo::testing {
namespace {

constexpr uid_t otherUserID = 65534;
constexpr unsigned lifetimeSeconds = 120;

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool canMakeOtherUsersProcess() { return ::geteuid() == 0; }

WaitingChild::WaitingChild(User user, const std::string& name, int nice) {
    if (user == User::other && !canMakeOtherUsersProcess()) return;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::alarm(lifetimeSeconds);
        if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        bool good = nice == 0 || ::setpriority(PRIO_PROCESS, 0, nice) == 0;
        // Groups and gid go before the uid, because after setuid the process may no longer change
        // them.
        if (user == User::other)
            good = good && ::setgroups(0, nullptr) == 0 && ::setgid(otherUserID) == 0 && ::setuid(otherUserID) == 0;
        const char answer = good ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 'n';
    ssize_t count = 0;
    // With the parent's write end closed, a child that dies early, or a failed fork, gives end of
    // file here instead of a hang.
    do count = ::read(ready[0], &answer, 1);
    while (count < 0 && errno == EINTR);
    ::close(ready[0]);
    if (child < 0) return;
    if (count == 1 && answer == 'y')
        pid_ = child;
    else
        killAndReap(child);
}

WaitingChild::~WaitingChild() {
    if (pid_ > 0) killAndReap(pid_);
}

uint64_t WaitingChild::startMicroseconds() const {
    const auto stat = ProcFS::readStat(pid_);
    return stat ? ProcFS::startMicroseconds(*stat).value_or(0) : 0;
}

char WaitingChild::state() const {
    const auto stat = ProcFS::readStat(pid_);
    return stat ? stat->state : '?';
}

bool WaitingChild::stoppedWithin(bool stopped) const {
    // 400 rounds of 5 ms make the 2 s; an unreadable state '?' counts as not stopped.
    for (int i = 0; i < 400; ++i) {
        if ((state() == 'T') == stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool WaitingChild::stop() const { return ::kill(pid_, SIGSTOP) == 0 && stoppedWithin(true); }

int WaitingChild::nice() const {
    // -1 is also a valid nice value, so errno is cleared to let a caller tell it from a failure.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
}

// The class sits above the low 13 bits: 16388 (class 2, level 4) gives 2, and a failed call's -1
// stays -1.
int WaitingChild::ioClass() const { return static_cast<int>(::syscall(SYS_ioprio_get, 1, pid_)) >> 13; }

}  // namespace norvo::testing
